#include "ControlClient.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariantMap>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "CommandRunner.h"
#include "ControlNames.h"

extern char** environ;

namespace roduvera {

namespace {

using namespace std::chrono_literals;

// Arming may go through the helper's recovery, which takes most of a minute.
constexpr int kArmingTimeoutMs = 5 * 60 * 1000;
constexpr int kShortTimeoutMs = 10 * 1000;
constexpr std::chrono::milliseconds kStartTimeout = 20s;

constexpr int kMistake = 2;
constexpr int kCouldNotTurnOn = 125;

void say(const QString& text) {
    std::fprintf(stderr, "roduvera: %s\n", text.simplified().toLocal8Bit().constData());
}

QDBusMessage controlCall(const char* member) {
    return QDBusMessage::createMethodCall(
        QString::fromLatin1(control::kBusName), QString::fromLatin1(control::kObjectPath),
        QString::fromLatin1(control::kInterface), QString::fromLatin1(member));
}

bool isRunning(QDBusConnection& bus) {
    const QDBusReply<bool> reply =
        bus.interface()->isServiceRegistered(QString::fromLatin1(control::kBusName));
    return reply.isValid() && reply.value();
}

// The answer (b on, s reason) of an arming request, or the bus's error as the reason.
std::pair<bool, QString> armingAnswer(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage) {
        return {false, QStringLiteral("couldn’t turn keep-awake on: ") + reply.errorMessage()};
    }
    const QVariantList args = reply.arguments();
    if (args.size() != 2) {
        return {false, QStringLiteral("couldn’t turn keep-awake on: unexpected answer")};
    }
    return {args.at(0).toBool(), args.at(1).toString()};
}

// Prints the sentence of a guard turning keep-awake off while a command runs.
class TurnedOffPrinter final : public QObject {
    Q_OBJECT
  public slots:
    void turnedOff(const QString& reason) { say(reason); }
};

}  // namespace

ControlClient::ControlClient(std::string application) : application_(std::move(application)) {}

bool ControlClient::connected() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) {
        say(QStringLiteral("no session bus to reach the application on (%1)")
                .arg(bus.lastError().message()));
        return false;
    }
    return true;
}

bool ControlClient::ensureRunning() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusServiceWatcher watcher(QString::fromLatin1(control::kBusName), bus,
                                QDBusServiceWatcher::WatchForRegistration);
    if (isRunning(bus)) {
        return true;
    }

    // Detached: its own session, no terminal, nothing of ours but the environment.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {application_.data(), nullptr};
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, application_.c_str(), &files, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (result != 0) {
        say(QStringLiteral("couldn’t start the application %1 (%2)")
                .arg(QString::fromStdString(application_),
                     QString::fromLocal8Bit(strerror(result))));
        return false;
    }

    QEventLoop loop;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
    QTimer::singleShot(kStartTimeout, &loop, &QEventLoop::quit);
    // Nor wait for an application that has ended already (it may have lost a race for the
    // name to another one starting, which the check below then finds).
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::optional<QSocketNotifier> ended;
    if (pidfd >= 0) {
        ended.emplace(pidfd, QSocketNotifier::Read);
        QObject::connect(&*ended, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    }
    if (!isRunning(bus)) {
        loop.exec();
    }
    ended.reset();
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    if (!isRunning(bus)) {
        say(QStringLiteral("the application did not start (its lines are in the system log)"));
        return false;
    }
    return true;
}

int ControlClient::on(std::chrono::seconds limit) {
    if (!connected() || !ensureRunning()) {
        return kMistake;
    }
    QDBusMessage request = controlCall(limit.count() > 0 ? "TurnOnFor" : "TurnOn");
    if (limit.count() > 0) {
        request << static_cast<uint>(limit.count());
    }
    const auto [isOn, reason] =
        armingAnswer(QDBusConnection::sessionBus().call(request, QDBus::Block, kArmingTimeoutMs));
    if (!isOn) {
        say(reason);
        return kMistake;
    }
    return 0;
}

int ControlClient::off() {
    if (!connected()) {
        return kMistake;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!isRunning(bus)) {
        return 0;  // not running: keep-awake is off
    }
    const QDBusMessage reply = bus.call(controlCall("TurnOff"), QDBus::Block, kShortTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        say(QStringLiteral("couldn’t turn keep-awake off: ") + reply.errorMessage());
        return kMistake;
    }
    return 0;
}

int ControlClient::status(bool json) {
    if (!connected()) {
        return kMistake;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    const bool running = isRunning(bus);
    bool on = false;
    QString lastReason;
    if (running) {
        QDBusMessage request = QDBusMessage::createMethodCall(
            QString::fromLatin1(control::kBusName), QString::fromLatin1(control::kObjectPath),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
        request << QString::fromLatin1(control::kInterface);
        const QDBusMessage reply = bus.call(request, QDBus::Block, kShortTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
            say(QStringLiteral("couldn’t ask the application: ") + reply.errorMessage());
            return kMistake;
        }
        const QVariantMap properties =
            qdbus_cast<QVariantMap>(reply.arguments().at(0).value<QDBusArgument>());
        on = properties.value(QStringLiteral("On")).toBool();
        lastReason = properties.value(QStringLiteral("LastReason")).toString();
    }
    QString text;
    if (json) {
        QJsonObject object{{QStringLiteral("on"), on}, {QStringLiteral("running"), running}};
        object.insert(QStringLiteral("lastReason"),
                      lastReason.isEmpty() ? QJsonValue() : QJsonValue(lastReason));
        text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    } else if (!running) {
        text = QStringLiteral("off — roduvera is not running");
    } else if (on) {
        text = lastReason.isEmpty() ? QStringLiteral("on")
                                    : QStringLiteral("on — last turned off: ") + lastReason;
    } else {
        text = lastReason.isEmpty() ? QStringLiteral("off") : QStringLiteral("off — ") + lastReason;
    }
    std::printf("%s\n", text.toLocal8Bit().constData());
    return 0;
}

int ControlClient::run(std::chrono::seconds limit, const std::vector<std::string>& command) {
    // Whatever keeps keep-awake from coming on, run's status says so the same way.
    if (!connected() || !ensureRunning()) {
        return kCouldNotTurnOn;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    TurnedOffPrinter printer;
    bus.connect(QString::fromLatin1(control::kBusName), QString::fromLatin1(control::kObjectPath),
                QString::fromLatin1(control::kInterface), QStringLiteral("TurnedOff"), &printer,
                SLOT(turnedOff(QString)));

    QDBusMessage hold = controlCall("Hold");
    hold << static_cast<uint>(limit.count());
    const auto [isOn, reason] = armingAnswer(bus.call(hold, QDBus::Block, kArmingTimeoutMs));
    if (!isOn) {
        say(reason);
        return kCouldNotTurnOn;
    }

    // Should the application go meanwhile, its holds and keep-awake go with it.
    QDBusServiceWatcher quitting(QString::fromLatin1(control::kBusName), bus,
                                 QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&quitting, &QDBusServiceWatcher::serviceUnregistered, &quitting,
                     [] { say(QStringLiteral("the application quit; keep-awake is off")); });

    CommandRunner runner;
    std::string error;
    int status = 0;
    if (runner.start(command, error)) {
        status = runner.wait();
    } else {
        say(QString::fromStdString(error));
        status = runner.exitStatus();
    }
    bus.call(controlCall("Release"), QDBus::Block, kShortTimeoutMs);
    return status;
}

}  // namespace roduvera

#include "ControlClient.moc"
