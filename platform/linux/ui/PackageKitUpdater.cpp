/*
 * Checks for and installs an update of one package through PackageKit, telling the user about it
 * in a single message box. A check runs three transactions in turn: resolve the installed version,
 * refresh the package lists, get the updates. An installation runs two: update the package, then
 * resolve again to see what is installed. For each step startTransaction sets phase_ and asks for
 * a transaction, runInTransaction subscribes and makes the call, and onFinished picks the next
 * step. Each run ends in conclude, which returns phase_ to Idle and writes the result into the
 * box.
 */
#include "PackageKitUpdater.h"

#include <QAbstractButton>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include <algorithm>

#include "QtAlerts.h"

namespace roduvera {

namespace {

const QString kService = QStringLiteral("org.freedesktop.PackageKit");
const QString kPath = QStringLiteral("/org/freedesktop/PackageKit");
const QString kInterface = QStringLiteral("org.freedesktop.PackageKit");
const QString kTransaction = QStringLiteral("org.freedesktop.PackageKit.Transaction");

// PackageKit filters and transaction flags are bit fields of 1 << the value's number.
constexpr qulonglong kFilterNone = 1ULL << 1;
// Limits Resolve to what is installed, so that no package in the answer means the package manager
// did not install this copy.
constexpr qulonglong kFilterInstalled = 1ULL << 2;
constexpr qulonglong kOnlyTrusted = 1ULL << 1;
// Finished's exit value for success.
constexpr uint kExitSuccess = 1;

// PackageKit's error codes that call for a sentence of their own.
enum PackageKitError : uint {
    kNoNetwork = 2,
    kDownloadFailed = 10,
    kCancelled = 17,
    kCannotGetLock = 26,
    kRepoNotAvailable = 37,
    kNoMoreMirrors = 43,
    kNoSpace = 46,
    kNotAuthorized = 48,
    kCannotFetchSources = 64,  // what apt's backend says of a source it cannot reach
};
// Not one of PackageKit's: the service answered a call with a bus error.
constexpr uint kCallFailed = 0xffffffff;

const QString kCheckFailed = QStringLiteral("Couldn’t check for updates");
const QString kInstallFailed = QStringLiteral("Couldn’t install the update");

// What went wrong, said for a person; PackageKit's details are for its own logs.
QString explain(uint code) {
    // A kCallFailed from our own side has no case here and gets the general sentence.
    switch (code) {
        case kNoNetwork:
        case kDownloadFailed:
        case kRepoNotAvailable:
        case kNoMoreMirrors:
        case kCannotFetchSources:
            return QStringLiteral(
                "Your package sources couldn’t be reached. Check that you’re online, then try "
                "again.");
        case kCannotGetLock:
            return QStringLiteral(
                "Another program is installing or updating software right now. Try again when "
                "it has finished.");
        case kNoSpace:
            return QStringLiteral(
                "There isn’t enough free disk space. Free some space, then "
                "try again.");
        case kNotAuthorized:
            return QStringLiteral(
                "Installing updates needs an administrator’s permission, "
                "which wasn’t given.");
        case kCancelled:
            return QStringLiteral("It was cancelled before it finished.");
        default:
            return QStringLiteral(
                "The system’s package manager ran into a problem. Try again later, or use your "
                "distribution’s software updater.");
    }
}

// A package id reads "name;version;arch;data".
QStringList idParts(const QString& packageId) {
    // For "roduvera;1.3.0;amd64;repo" part 0 is the name and part 1 the version.
    return packageId.split(QLatin1Char(';'));
}

}  // namespace

PackageKitUpdater::PackageKitUpdater(QString packageName, QObject* parent)
    : QObject(parent), packageName_(std::move(packageName)), bus_(QDBusConnection::systemBus()) {}

PackageKitUpdater::~PackageKitUpdater() {
    disconnectTransaction();
    // The box is created without a parent, so it has to be deleted here; before the first check
    // there is none, and deleting null does nothing.
    delete dialog_.data();
}

QMessageBox* PackageKitUpdater::dialog() const {
    return dialog_;
}

QString PackageKitUpdater::shownText() const {
    return dialog_ ? dialog_->text() : QString();
}

QString PackageKitUpdater::shownInformativeText() const {
    return dialog_ ? dialog_->informativeText() : QString();
}

QStringList PackageKitUpdater::shownButtons() const {
    QList<QAbstractButton*> shown;
    if (dialog_) {
        for (QAbstractButton* button : dialog_->buttons()) {
            // Looks at the button's own hidden flag, since isVisible would be false for every
            // button while the box is closed.
            if (!button->isHidden()) {
                shown << button;
            }
        }
    }
    // As the user sees them, left to right.
    std::sort(shown.begin(), shown.end(), [](QAbstractButton* a, QAbstractButton* b) {
        return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
    });
    QStringList titles;
    for (QAbstractButton* button : shown) {
        titles << button->text();
    }
    return titles;
}

// The box is built on the first call and used again after that. While a check or an installation
// is running, a further call starts nothing and only brings the box with its current text to the
// front.
void PackageKitUpdater::checkForUpdates() {
    if (!dialog_) {
        dialog_ = new QMessageBox;
        dialog_->setWindowTitle(QStringLiteral("Check for Updates"));
        dialog_->setWindowModality(Qt::NonModal);
        // The buttons of every other alert: plain titles, the first the default.
        installButton_ =
            dialog_->addButton(QStringLiteral("Install Update"), QMessageBox::ActionRole);
        okButton_ = dialog_->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        dialog_->setEscapeButton(okButton_);
        // Queued: the box closes itself after telling of the click, and the installation
        // shows it again.
        connect(
            dialog_, &QMessageBox::buttonClicked, this,
            [this](QAbstractButton* button) {
                // Any other button just closes the box; a running transaction goes on and later
                // writes its result into it.
                if (button == installButton_) {
                    install();
                }
            },
            Qt::QueuedConnection);
    }
    if (phase_ == Phase::Idle) {
        say(QStringLiteral("Checking for updates…"), QString());
        // onFinished reads an empty version as "no such package reported", so what an earlier
        // check found must be gone before the first transaction starts.
        installedVersion_.clear();
        availableVersion_.clear();
        availableId_.clear();
        refreshError_.reset();
        failed_ = false;
        if (bus_.isConnected()) {
            // Returns at once with the answer still to come, so the box appears below with the
            // checking text.
            startTransaction(Phase::Resolving);
        } else {
            noPackageKit();
        }
    }
    showDialog();
}

// Acts only while an update is on offer. The click takes the user's path through buttonClicked,
// which is queued, so install runs from the event loop after this has returned.
void PackageKitUpdater::chooseInstall() {
    if (dialog_ && !installButton_->isHidden()) {
        installButton_->click();
    }
}

void PackageKitUpdater::showDialog() {
    dialog_->show();
    // Showing a box that is already open does not bring it forward; raising and activating it
    // does.
    dialog_->raise();
    dialog_->activateWindow();
}

void PackageKitUpdater::install() {
    // A second queued click finds the phase at Installing and is dropped. The id comes from the
    // last check, and without one there is nothing to install.
    if (phase_ != Phase::Idle || availableId_.isEmpty()) {
        return;
    }
    failed_ = false;
    say(QStringLiteral("Installing the update…"),
        QStringLiteral("Your system may ask for an administrator’s password."));
    startTransaction(Phase::Installing);
    // The click on the button closed the box, so it is shown again for the progress text.
    showDialog();
}

void PackageKitUpdater::startTransaction(Phase phase) {
    // Set before the call is sent, so that a check or click arriving before the reply sees that
    // work is under way.
    phase_ = phase;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CreateTransaction"));
    // Each phase gets a transaction object of its own; the reply carries its path.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            // During a check, an error here is taken to mean that PackageKit is not available, and
            // the user is pointed to other ways to update. An installation has already had answers
            // from it, so there the error is reported as a failure.
            if (phase_ == Phase::Installing || phase_ == Phase::Verifying) {
                fail(kCallFailed);
            } else {
                noPackageKit();
            }
            return;
        }
        runInTransaction(reply.value().path());
    });
}

void PackageKitUpdater::runInTransaction(const QString& path) {
    // Kept because disconnectTransaction needs the same path to undo the subscriptions.
    transaction_ = path;
    // All three signals are subscribed to before the call that starts the work, so none of them
    // can be missed.
    bus_.connect(kService, path, kTransaction, QStringLiteral("Package"), this,
                 SLOT(onPackage(uint, QString, QString)));
    bus_.connect(kService, path, kTransaction, QStringLiteral("ErrorCode"), this,
                 SLOT(onErrorCode(uint, QString)));
    bus_.connect(kService, path, kTransaction, QStringLiteral("Finished"), this,
                 SLOT(onFinished(uint, uint)));

    QDBusMessage call;
    switch (phase_) {
        case Phase::Resolving:
        case Phase::Verifying:
            call = QDBusMessage::createMethodCall(kService, path, kTransaction,
                                                  QStringLiteral("Resolve"));
            // The answer comes as Package signals, which onPackage stores as the installed
            // version, in the first look as well as in the one after the installation.
            call << QVariant::fromValue(kFilterInstalled) << QStringList{packageName_};
            break;
        case Phase::Refreshing:
            call = QDBusMessage::createMethodCall(kService, path, kTransaction,
                                                  QStringLiteral("RefreshCache"));
            call << false;  // only what is out of date
            break;
        case Phase::GettingUpdates:
            call = QDBusMessage::createMethodCall(kService, path, kTransaction,
                                                  QStringLiteral("GetUpdates"));
            // Asks for the updates of all packages; onPackage picks ours out by name.
            call << QVariant::fromValue(kFilterNone);
            break;
        case Phase::Installing: {
            // PackageKit asks for an administrator's password only in a transaction that says
            // someone is there to type it; sent first, the hint is in place before the call.
            QDBusMessage hints = QDBusMessage::createMethodCall(kService, path, kTransaction,
                                                                QStringLiteral("SetHints"));
            hints << QStringList{QStringLiteral("interactive=true")};
            // The reply is not looked at: if the hint is refused, the update is still attempted.
            bus_.asyncCall(hints);
            call = QDBusMessage::createMethodCall(kService, path, kTransaction,
                                                  QStringLiteral("UpdatePackages"));
            call << QVariant::fromValue(kOnlyTrusted) << QStringList{availableId_};
            break;
        }
        case Phase::Idle:
            return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    // A good reply only says that the call was accepted; the outcome comes with the signals. A bus
    // error may mean that no Finished follows, so it ends the run here.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError()) {
            fail(kCallFailed);
        }
    });
}

// Takes the arguments of the connects in runInTransaction, which must stay the same for the
// signals to be found. Clearing the path makes a second call do nothing.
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
    // GetUpdates also lists other packages, and the size test makes parts[1] valid below.
    if (parts.size() < 2 || parts[0] != packageName_) {
        return;
    }
    if (phase_ == Phase::Resolving || phase_ == Phase::Verifying) {
        // When verifying, this replaces the version found by the check, which is what onFinished
        // then compares.
        installedVersion_ = parts[1];
    } else if (phase_ == Phase::GettingUpdates) {
        availableVersion_ = parts[1];
        // The whole id is kept, not just the version, because UpdatePackages is given the id.
        availableId_ = packageId;
    }
}

void PackageKitUpdater::onErrorCode(uint code, const QString&) {
    if (phase_ == Phase::Refreshing) {
        // The updates the system already knows of may still be there: look, then tell.
        refreshError_ = code;
        return;
    }
    fail(code);
}

// The first failure decides the text. One problem can show up as an ErrorCode, a Finished with a
// bad exit value and a bus error, and what follows the first is ignored until the next check or
// installation clears failed_.
void PackageKitUpdater::fail(uint code) {
    if (phase_ == Phase::Idle || failed_) {
        return;
    }
    failed_ = true;
    // Read before conclude sets the phase to Idle, since the headline depends on it.
    const bool installing = phase_ == Phase::Installing || phase_ == Phase::Verifying;
    disconnectTransaction();
    conclude(installing ? kInstallFailed : kCheckFailed, explain(code));
}

// Moves on from a finished transaction: each phase either starts the next one or concludes.
// Results are complete here, as the packages were reported by signals before this one.
void PackageKitUpdater::onFinished(uint exit, uint) {
    if (phase_ == Phase::Idle || failed_) {
        return;
    }
    // A bad exit value without an ErrorCode before it gets the general text. A failed refresh is
    // let through, because the lists already on the system may still hold an update.
    if (exit != kExitSuccess && phase_ != Phase::Refreshing) {
        fail(kCallFailed);
        return;
    }
    // Done before the next phase begins, so that a late signal of the old transaction is not read
    // as one of the new.
    disconnectTransaction();
    switch (phase_) {
        case Phase::Resolving:
            if (installedVersion_.isEmpty()) {
                conclude(QStringLiteral("Updates come from where you got roduvera"),
                         QStringLiteral("This copy of roduvera wasn’t installed by the system’s "
                                        "package manager, so it can’t look for updates here."));
                return;
            }
            startTransaction(Phase::Refreshing);
            return;
        case Phase::Refreshing:
            if (exit != kExitSuccess && !refreshError_) {
                // Keeps a code that onErrorCode stored, as it gives a more exact sentence; the
                // general one is for a refresh that failed without a code.
                refreshError_ = kCallFailed;
            }
            startTransaction(Phase::GettingUpdates);
            return;
        case Phase::GettingUpdates:
            if (availableVersion_.isEmpty() && refreshError_) {
                // Nothing known, and the sources could not be asked: no "up to date" then.
                fail(*refreshError_);
            } else if (availableVersion_.isEmpty()) {
                // Said only when the refresh succeeded and no update was listed for the package.
                conclude(QStringLiteral("roduvera is up to date"),
                         QStringLiteral("Version %1 is the newest your package sources offer.")
                             .arg(installedVersion_));
            } else {
                conclude(QStringLiteral("A new version of roduvera is available"),
                         QStringLiteral("Version %1 is ready to install (you have %2).")
                             .arg(availableVersion_, installedVersion_),
                         true);
            }
            return;
        case Phase::Installing:
            // PackageKit also finishes with success when the version asked for is no longer
            // on offer (the lists were refreshed meanwhile) and it installed nothing: look.
            startTransaction(Phase::Verifying);
            return;
        case Phase::Verifying:
            // If 1.2.0 was installed and 1.3.0 on offer, only a Resolve that reports 1.3.0 counts
            // as success. If it reports nothing, installedVersion_ still holds 1.2.0 from the
            // check, and that counts as not installed.
            if (installedVersion_ != availableVersion_) {
                conclude(kInstallFailed,
                         QStringLiteral("The system’s package manager finished without "
                                        "installing it. Check for updates again, then try "
                                        "again."));
                return;
            }
            conclude(QStringLiteral("roduvera was updated"),
                     QStringLiteral("Version %1 is installed. Quit roduvera and open it again "
                                    "to start using it.")
                         .arg(availableVersion_));
            return;
        case Phase::Idle:
            // Ruled out by the test at the top; listed so that the switch names every phase.
            return;
    }
}

// Used when there is no system bus or a check gets no transaction. It leaves failed_ alone, since
// this is advice and not an error.
void PackageKitUpdater::noPackageKit() {
    conclude(QStringLiteral("Updates come from your system’s package manager"),
             QStringLiteral("Update roduvera the way you installed it: with your "
                            "distribution’s software updater or package manager."));
}

void PackageKitUpdater::conclude(const QString& text, const QString& informative,
                                 bool offerInstall) {
    // From here on a new check may start, and install, which requires Idle, will accept a click on
    // the button offered below.
    phase_ = Phase::Idle;
    say(text, informative, offerInstall);
}

// Writes one state of the box: texts, buttons and default. It does not open the box, so a result
// that comes after the user closed it stays unseen until something shows the box again.
void PackageKitUpdater::say(const QString& text, const QString& informative, bool offerInstall) {
    if (!dialog_) {
        return;
    }
    dialog_->setText(text);
    dialog_->setInformativeText(informative);
    // Every change of the texts lays the box out anew: give it its look again.
    styleAsAlert(*dialog_);
    // The buttons of this state, added again in their order (a button shown again later
    // would go to the end).
    dialog_->removeButton(installButton_);
    // Removing a button does not delete it, so both pointers stay good for adding them again.
    dialog_->removeButton(okButton_);
    if (offerInstall) {
        dialog_->addButton(installButton_, QMessageBox::ActionRole);
    }
    // chooseInstall takes this flag as the sign that an update is on offer.
    installButton_->setVisible(offerInstall);
    dialog_->addButton(okButton_, QMessageBox::ActionRole);
    // The same button serves both states: beside an offer it declines, otherwise it just closes
    // the box.
    okButton_->setText(offerInstall ? QStringLiteral("Not Now") : QStringLiteral("OK"));
    // Comes after the buttons are added, because the box accepts as default only a button it
    // contains. Enter then installs when there is an offer and closes the box when there is none.
    dialog_->setDefaultButton(offerInstall ? installButton_ : okButton_);
}

}  // namespace roduvera
