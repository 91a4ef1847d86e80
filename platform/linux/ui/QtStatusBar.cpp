/*
 * Builds the tray item on the session bus, handing on the log, the built-in icon folder and the
 * grace period.
 */
#include "QtStatusBar.h"

#include <QDBusConnection>

#include "QtStatusItem.h"
#include "roduvera/BuildConfig.h"

namespace roduvera {

std::unique_ptr<StatusItem> QtStatusBar::createStatusItem() {
    return std::make_unique<QtStatusItem>(
        log_, QDBusConnection::sessionBus(),
        QString::fromUtf8(build::kIconThemeDir.data(), build::kIconThemeDir.size()), grace_);
}

}  // namespace roduvera
