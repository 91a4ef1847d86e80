#pragma once

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

class QDBusServiceWatcher;

namespace roduvera {

// Which tray hosts the desktop has right now, and a signal whenever that changes: a
// status-notifier host (the org.kde.StatusNotifierWatcher's owner with a host registered with
// it) on the session bus, and on X11 an XEmbed tray (the owner of the screen's
// _NET_SYSTEM_TRAY_S<n> selection). Panels come and go at run time: restarted, replaced,
// switched off.
class TrayHostWatch final : public QObject {
    Q_OBJECT

  public:
    explicit TrayHostWatch(QDBusConnection bus);
    ~TrayHostWatch() override;

    bool statusNotifierHost() const { return sniHost_; }
    bool xembedTray() const { return xembedOwner_ != 0; }

  signals:
    void changed();
    // A new watcher took the name: items have to register with it again.
    void watcherAppeared();

  private slots:
    void checkStatusNotifierHost();

  private:
    class XcbFilter;

    void setStatusNotifierHost(bool host);
    void checkXEmbedTray();

    QDBusConnection bus_;
    std::unique_ptr<QDBusServiceWatcher> serviceWatcher_;
    bool sniHost_ = false;
    quint64 generation_ = 0;

    std::unique_ptr<XcbFilter> xcb_;
    std::uint32_t xembedOwner_ = 0;
};

}  // namespace roduvera
