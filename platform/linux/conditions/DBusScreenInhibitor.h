#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <string>

#include "ScreenInhibitors.h"

namespace roduvera {

// A screen inhibitor of the session bus, asked without waiting; its answer comes back on the Qt
// event loop of the main thread, and answers still out end with this object.
class DBusScreenInhibitor final : public ScreenInhibitor {
  public:
    // The service's names and how it is asked: the arguments of its inhibit call for a reason.
    struct Protocol {
        QString service;
        QString path;
        QString interface;
        QString inhibit;
        QString uninhibit;
        std::function<QList<QVariant>(const QString& reason)> inhibitArguments;
    };

    // org.freedesktop.ScreenSaver: Inhibit(application, reason) and UnInhibit(cookie), as KDE,
    // Xfce and LXQt offer it.
    static Protocol freedesktopScreenSaver();
    // GNOME's session manager: Inhibit(application, toplevel window 0, reason, idle) and
    // Uninhibit(cookie).
    static Protocol gnomeSessionManager();

    explicit DBusScreenInhibitor(Protocol protocol);
    DBusScreenInhibitor(const DBusScreenInhibitor&) = delete;
    DBusScreenInhibitor& operator=(const DBusScreenInhibitor&) = delete;

    void inhibit(const std::string& reason, Answer done) override;
    void uninhibit(std::uint32_t cookie) override;

  private:
    Protocol protocol_;
    QObject context_;  // ends the answers still out with this object
};

}  // namespace roduvera
