// Runs one "Check for Updates…" of the real updater and prints what its dialog says: the text,
// a tab, the informative text. Exits 1 when the check does not end within ten seconds.

#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "PackageKitUpdater.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    roduvera::PackageKitUpdater updater(QStringLiteral("roduvera"));
    updater.checkForUpdates();

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (updater.isChecking()) {
            return;
        }
        std::printf("%s\t%s\n", updater.shownText().toUtf8().constData(),
                    updater.shownInformativeText().toUtf8().constData());
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    poll.start(20);
    QTimer::singleShot(10000, &app, [] {
        std::printf("timeout\n");
        QCoreApplication::exit(1);
    });
    return QApplication::exec();
}
