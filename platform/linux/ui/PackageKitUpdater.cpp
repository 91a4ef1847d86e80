#include "PackageKitUpdater.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMessageBox>
#include <QStringList>

#include "StatusIcons.h"

namespace roduvera {

namespace {

const QString kService = QStringLiteral("org.freedesktop.PackageKit");
const QString kPath = QStringLiteral("/org/freedesktop/PackageKit");
const QString kInterface = QStringLiteral("org.freedesktop.PackageKit");
const QString kTransaction = QStringLiteral("org.freedesktop.PackageKit.Transaction");

// PackageKit filters are bit fields of 1 << the filter's number.
constexpr qulonglong kFilterNone = 1ULL << 1;
constexpr qulonglong kFilterInstalled = 1ULL << 2;

// A package id reads "name;version;arch;data".
QStringList idParts(const QString& packageId) {
    return packageId.split(QLatin1Char(';'));
}

}  // namespace

PackageKitUpdater::PackageKitUpdater(QString packageName, QObject* parent)
    : QObject(parent), packageName_(std::move(packageName)), bus_(QDBusConnection::systemBus()) {}

PackageKitUpdater::~PackageKitUpdater() {
    disconnectTransaction();
    delete dialog_.data();
}

QString PackageKitUpdater::shownText() const {
    return dialog_ ? dialog_->text() : QString();
}

QString PackageKitUpdater::shownInformativeText() const {
    return dialog_ ? dialog_->informativeText() : QString();
}

void PackageKitUpdater::checkForUpdates() {
    if (!dialog_) {
        dialog_ = new QMessageBox;
        dialog_->setWindowTitle(QStringLiteral("Check for Updates"));
        dialog_->setIconPixmap(StatusIcons::applicationIcon().pixmap(64, 64));
        dialog_->setStandardButtons(QMessageBox::Ok);
        dialog_->setWindowModality(Qt::NonModal);
    }
    if (phase_ == Phase::Idle) {
        dialog_->setText(QStringLiteral("Checking for updates…"));
        dialog_->setInformativeText(QString());
        installedVersion_.clear();
        availableVersion_.clear();
        failed_ = false;
        if (bus_.isConnected()) {
            startTransaction(Phase::Resolving);
        } else {
            noPackageKit();
        }
    }
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
}

void PackageKitUpdater::startTransaction(Phase phase) {
    phase_ = phase;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CreateTransaction"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            noPackageKit();
            return;
        }
        runInTransaction(reply.value().path());
    });
}

void PackageKitUpdater::runInTransaction(const QString& path) {
    transaction_ = path;
    bus_.connect(kService, path, kTransaction, QStringLiteral("Package"), this,
                 SLOT(onPackage(uint, QString, QString)));
    bus_.connect(kService, path, kTransaction, QStringLiteral("ErrorCode"), this,
                 SLOT(onErrorCode(uint, QString)));
    bus_.connect(kService, path, kTransaction, QStringLiteral("Finished"), this,
                 SLOT(onFinished(uint, uint)));

    QDBusMessage call;
    if (phase_ == Phase::Resolving) {
        call =
            QDBusMessage::createMethodCall(kService, path, kTransaction, QStringLiteral("Resolve"));
        call << QVariant::fromValue(kFilterInstalled) << QStringList{packageName_};
    } else {
        call = QDBusMessage::createMethodCall(kService, path, kTransaction,
                                              QStringLiteral("GetUpdates"));
        call << QVariant::fromValue(kFilterNone);
    }
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError()) {
            onErrorCode(0, w->error().message());
        }
    });
}

void PackageKitUpdater::disconnectTransaction() {
    if (transaction_.isEmpty()) {
        return;
    }
    bus_.disconnect(kService, transaction_, kTransaction, QStringLiteral("Package"), this,
                    SLOT(onPackage(uint, QString, QString)));
    bus_.disconnect(kService, transaction_, kTransaction, QStringLiteral("ErrorCode"), this,
                    SLOT(onErrorCode(uint, QString)));
    bus_.disconnect(kService, transaction_, kTransaction, QStringLiteral("Finished"), this,
                    SLOT(onFinished(uint, uint)));
    transaction_.clear();
}

void PackageKitUpdater::onPackage(uint, const QString& packageId, const QString&) {
    const QStringList parts = idParts(packageId);
    if (parts.size() < 2 || parts[0] != packageName_) {
        return;
    }
    if (phase_ == Phase::Resolving) {
        installedVersion_ = parts[1];
    } else if (phase_ == Phase::GettingUpdates) {
        availableVersion_ = parts[1];
    }
}

void PackageKitUpdater::onErrorCode(uint, const QString& details) {
    if (phase_ == Phase::Idle || failed_) {
        return;
    }
    failed_ = true;
    disconnectTransaction();
    conclude(QStringLiteral("Couldn’t check for updates"), details);
}

void PackageKitUpdater::onFinished(uint, uint) {
    if (phase_ == Phase::Idle || failed_) {
        return;
    }
    disconnectTransaction();
    if (phase_ == Phase::Resolving) {
        if (installedVersion_.isEmpty()) {
            conclude(QStringLiteral("Updates come from where you got roduvera"),
                     QStringLiteral("This copy of roduvera wasn’t installed by the system’s "
                                    "package manager, so it can’t look for updates here."));
            return;
        }
        startTransaction(Phase::GettingUpdates);
        return;
    }
    if (availableVersion_.isEmpty()) {
        conclude(QStringLiteral("roduvera is up to date"),
                 QStringLiteral("Version %1 is the newest your package sources offer.")
                     .arg(installedVersion_));
    } else {
        conclude(QStringLiteral("A new version of roduvera is available"),
                 QStringLiteral("Version %1 is ready to install (you have %2). Install it with "
                                "your system’s software updater.")
                     .arg(availableVersion_, installedVersion_));
    }
}

void PackageKitUpdater::noPackageKit() {
    conclude(QStringLiteral("Updates come from your system’s package manager"),
             QStringLiteral("Update roduvera the way you installed it: with your "
                            "distribution’s software updater or package manager."));
}

void PackageKitUpdater::conclude(const QString& text, const QString& informative) {
    phase_ = Phase::Idle;
    if (dialog_) {
        dialog_->setText(text);
        dialog_->setInformativeText(informative);
    }
}

}  // namespace roduvera
