// Runs one "Check for Updates…" of the real updater and prints what its dialog then says: the
// text, a tab, the informative text, a tab, the buttons joined by "|". With the argument
// "install" it then chooses "Install Update" and prints what the dialog says after that too.
// A further argument names a folder where each report's dialog is saved as NAME-N.png.
// Exits 1 when the updater does not finish within ten seconds.

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "PackageKitUpdater.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool install = argc > 1 && std::strcmp(argv[1], "install") == 0;
    const QString shots = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    roduvera::PackageKitUpdater updater(QStringLiteral("roduvera"));
    updater.checkForUpdates();

    int reports = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (updater.isChecking()) {
            return;
        }
        std::printf("%s\t%s\t%s\n", updater.shownText().toUtf8().constData(),
                    updater.shownInformativeText().toUtf8().constData(),
                    updater.shownButtons().join(QLatin1Char('|')).toUtf8().constData());
        std::fflush(stdout);
        ++reports;
        if (!shots.isEmpty() && updater.dialog() != nullptr) {
            updater.dialog()->grab().save(shots + QStringLiteral("-%1.png").arg(reports));
        }
        if (install && reports == 1 && updater.shownButtons().contains("Install Update")) {
            updater.chooseInstall();
            // The choice is carried out from the event loop, as a click is.
            poll.stop();
            QTimer::singleShot(50, &poll, qOverload<>(&QTimer::start));
            return;
        }
        QCoreApplication::exit(0);
    });
    poll.start(20);
    QTimer::singleShot(10000, &app, [] {
        std::printf("timeout\n");
        QCoreApplication::exit(1);
    });
    return QApplication::exec();
}
