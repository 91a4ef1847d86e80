#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>

#include "Ui.h"

class QMessageBox;

namespace roduvera {

// "Check for Updates…": asks PackageKit on the system bus whether the installed package has an
// update and says so in a dialog of its own. Without PackageKit, or for a copy not installed
// as a package, it says that updates come from the system's package manager. Nothing is
// installed from here.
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
    bool isChecking() const { return phase_ != Phase::Idle; }

  private slots:
    void onPackage(uint info, const QString& packageId, const QString& summary);
    void onErrorCode(uint code, const QString& details);
    void onFinished(uint exit, uint runtime);

  private:
    enum class Phase { Idle, Resolving, GettingUpdates };

    void startTransaction(Phase phase);
    void runInTransaction(const QString& path);
    void disconnectTransaction();
    void conclude(const QString& text, const QString& informative);
    void noPackageKit();

    QString packageName_;
    QDBusConnection bus_;
    Phase phase_ = Phase::Idle;
    QString transaction_;
    QString installedVersion_;
    QString availableVersion_;
    bool failed_ = false;
    QPointer<QMessageBox> dialog_;
};

}  // namespace roduvera
