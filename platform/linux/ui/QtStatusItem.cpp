#include "QtStatusItem.h"

#include <QApplication>
#include <QCursor>
#include <QPalette>
#include <functional>
#include <utility>

#include "StatusIcons.h"

namespace roduvera {

namespace {

QColor templateColour() {
    return QApplication::palette().color(QPalette::WindowText);
}

}  // namespace

// Calls back when the application's palette has changed.
class PaletteWatch final : public QObject {
  public:
    explicit PaletteWatch(std::function<void()> onChange) : onChange_(std::move(onChange)) {
        qApp->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
            onChange_();
        }
        return false;
    }

  private:
    std::function<void()> onChange_;
};

QtStatusItem::QtStatusItem(Log& log)
    : paletteWatch_(std::make_unique<PaletteWatch>([this] {
          if (look_ == StatusIcon::Template) {
              drawIcon();
          }
      })) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setToolTip(QStringLiteral("roduvera"));
        tray_->setContextMenu(menu_.menu());
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             // A click soon after the one that opened the menu (closed
                             // meanwhile from the keyboard) comes as a double click: it opens
                             // the menu too.
                             const bool click = reason == QSystemTrayIcon::Trigger ||
                                                reason == QSystemTrayIcon::DoubleClick;
                             QMenu* menu = menu_.menu();
                             if (click && !menu->isVisible()) {
                                 menu->popup(QCursor::pos());
                             }
                         });
        return;
    }
    log.line(
        "[roduvera] no system tray is available — showing roduvera’s menu in a small window "
        "instead");
    fallback_ = std::make_unique<TrayFallbackWindow>(*menu_.menu());
}

QtStatusItem::~QtStatusItem() = default;

void QtStatusItem::setIcon(StatusIcon look) {
    look_ = look;
    drawIcon();
}

void QtStatusItem::drawIcon() {
    const QIcon icon = StatusIcons::laptop(look_, templateColour());
    if (tray_) {
        tray_->setIcon(icon);
        tray_->show();
    }
    if (fallback_) {
        fallback_->setIcon(icon);
        fallback_->show();
    }
}

}  // namespace roduvera
