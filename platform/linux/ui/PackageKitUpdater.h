#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

#include "Ui.h"

class QAbstractButton;
class QMessageBox;
class QPushButton;

namespace roduvera {

// "Check for Updates…": asks PackageKit on the system bus whether the installed package has an
// update, after bringing the package lists up to date, and says so in a dialog of its own, which
// offers to install it (PackageKit asks for an administrator's permission itself) and tells
// whether the new version is installed afterwards. Without
// PackageKit, or for a copy not installed as a package, it says that updates come from the system's
// package manager. Failures are told in plain sentences; PackageKit's own texts are not shown.
class PackageKitUpdater final : public QObject, public Updater {
    Q_OBJECT

  public:
    // packageName: the package roduvera is installed as.
    explicit PackageKitUpdater(QString packageName, QObject* parent = nullptr);
    ~PackageKitUpdater() override;

    void checkForUpdates() override;

    // What the dialog says, for tests.
    QString shownText() const;
    QString shownInformativeText() const;
    // The buttons the dialog shows, in order.
    QStringList shownButtons() const;
    bool isChecking() const { return phase_ != Phase::Idle; }
    // Chooses "Install Update" in the dialog, for tests.
    void chooseInstall();
    // The dialog once shown, for tests and screenshots.
    QMessageBox* dialog() const;

  private slots:
    void onPackage(uint info, const QString& packageId, const QString& summary);
    void onErrorCode(uint code, const QString& details);
    void onFinished(uint exit, uint runtime);

  private:
    enum class Phase { Idle, Resolving, Refreshing, GettingUpdates, Installing, Verifying };

    void showDialog();
    void install();
    void startTransaction(Phase phase);
    void runInTransaction(const QString& path);
    void disconnectTransaction();
    void say(const QString& text, const QString& informative, bool offerInstall = false);
    void conclude(const QString& text, const QString& informative, bool offerInstall = false);
    void fail(uint code);
    void noPackageKit();

    QString packageName_;
    QDBusConnection bus_;
    Phase phase_ = Phase::Idle;
    QString transaction_;
    QString installedVersion_;
    QString availableVersion_;
    QString availableId_;
    std::optional<uint> refreshError_;  // why the package lists could not be brought up to date
    bool failed_ = false;
    QPointer<QMessageBox> dialog_;
    QPushButton* installButton_ = nullptr;
    QPushButton* okButton_ = nullptr;
};

}  // namespace roduvera
