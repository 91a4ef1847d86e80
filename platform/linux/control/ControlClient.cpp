/*
 * Carries out each command of the command line as blocking D-Bus calls on the session bus, and
 * turns the answers into an exit status and a line of text. Turning on and running a command first
 * see that the bus name has an owner, spawning the application when it has none; turning off and
 * asking for the status take a missing owner to mean off. A run checks its command before anything
 * is armed, takes a hold, waits for the command in the event loop and then gives the hold back.
 * During that wait, signals from the bus report keep-awake turning off or the application
 * quitting.
 */
#include "ControlClient.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariantMap>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "CommandRunner.h"
#include "ControlNames.h"
#include "HelperProtocol.h"
#include "UniqueFd.h"

extern char** environ;

namespace roduvera {

namespace {

using namespace std::chrono_literals;

// Arming may go through the helper's recovery, which takes most of a minute.
constexpr int kArmingTimeoutMs = 5 * 60 * 1000;
// For calls that only read state or give something up. The calling thread blocks for up to this
// long.
constexpr int kShortTimeoutMs = 10 * 1000;
// How long ensureRunning() waits for a spawned application to take the bus name.
constexpr std::chrono::milliseconds kStartTimeout = 20s;

// The exit status of on, off and status when they fail.
constexpr int kMistake = 2;
// run() otherwise returns the command's own status, so its failure to arm needs another number:
// 125 lies just below the 126 and 127 that CommandRunner gives.
constexpr int kCouldNotTurnOn = 125;

// simplified() folds line breaks and runs of spaces into single spaces, so a message stays on one
// line even when it carries text from the bus or the application.
void say(const QString& text) {
    std::fprintf(stderr, "roduvera: %s\n", text.simplified().toLocal8Bit().constData());
}

// Only builds the call. The caller appends the arguments, and their types matter: QtDBusControl
// picks a method by name and signature together.
QDBusMessage controlCall(const char* member) {
    return QDBusMessage::createMethodCall(
        QString::fromLatin1(control::kBusName), QString::fromLatin1(control::kObjectPath),
        QString::fromLatin1(control::kInterface), QString::fromLatin1(member));
}

// Asks the bus daemon, not the application, so it works while the application is busy. A failed
// query counts as not running.
bool isRunning(QDBusConnection& bus) {
    const QDBusReply<bool> reply =
        bus.interface()->isServiceRegistered(QString::fromLatin1(control::kBusName));
    return reply.isValid() && reply.value();
}

// The answer (b on, s reason) of an arming request, or the bus's error as the reason.
std::pair<bool, QString> armingAnswer(const QDBusMessage& reply) {
    // A timeout or a lost connection also arrives as an error message, so this covers an
    // application that never answered.
    if (reply.type() == QDBusMessage::ErrorMessage) {
        return {false, QStringLiteral("couldn’t turn keep-awake on: ") + reply.errorMessage()};
    }
    const QVariantList args = reply.arguments();
    if (args.size() != 2) {
        return {false, QStringLiteral("couldn’t turn keep-awake on: unexpected answer")};
    }
    return {args.at(0).toBool(), args.at(1).toString()};
}

// The length is passed along because a string_view need not end in a null character.
QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The methods of the Properties interface take the interface name first; callers append what
// follows it, such as the property name for Get.
QDBusMessage propertiesCall(const char* member) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(control::kBusName), QString::fromLatin1(control::kObjectPath),
        QStringLiteral("org.freedesktop.DBus.Properties"), QString::fromLatin1(member));
    call << QString::fromLatin1(control::kInterface);
    return call;
}

// 90 s as 1m30s, 2 h as 2h: the form --for takes.
QString durationText(qulonglong seconds) {
    QString text;
    const qulonglong hours = seconds / 3600;
    // Whole minutes left over after the hours: 3725 s is 62 minutes, 2 of them beyond the hour,
    // which gives 1h2m5s in the end.
    const qulonglong minutes = seconds / 60 % 60;
    if (hours > 0) {
        text += QString::number(hours) + QLatin1Char('h');
    }
    if (minutes > 0) {
        text += QString::number(minutes) + QLatin1Char('m');
    }
    // Zero seconds are left out after hours or minutes (7200 gives 2h), but 0 alone still has to
    // print something and gives 0s.
    if (seconds % 60 > 0 || text.isEmpty()) {
        text += QString::number(seconds % 60) + QLatin1Char('s');
    }
    return text;
}

// While a command runs: prints the reason each time keep-awake turns off, whatever turned it
// off (a guard, its time limit, someone's off).
class TurnedOffPrinter final : public QObject {
    Q_OBJECT
  public:
    // SLOT() matches by text, so its parameter types have to stay those of changed(). The slot
    // runs from the event loop, which during a run is the one inside CommandRunner::wait().
    explicit TurnedOffPrinter(QDBusConnection bus) : bus_(std::move(bus)) {
        bus_.connect(
            QString::fromLatin1(control::kBusName), QString::fromLatin1(control::kObjectPath),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
            this, SLOT(changed(QString, QVariantMap, QStringList)));
    }

  public slots:
    void changed(const QString& interface, const QVariantMap& properties, const QStringList&) {
        // publish() sends only the properties that changed, so On being present and false means it
        // has just gone from on to off. Changes of Holds or LastReason alone are passed over.
        if (interface != QLatin1String(control::kInterface) ||
            !properties.contains(QStringLiteral("On")) ||
            properties.value(QStringLiteral("On")).toBool()) {
            return;
        }
        // LastReason comes along only when the sentence is a new one.
        QString reason = properties.value(QStringLiteral("LastReason")).toString();
        if (!properties.contains(QStringLiteral("LastReason"))) {
            // Turning off twice for the same reason leaves LastReason out of the second signal, so
            // it is asked for here. If that call fails, reason stays empty and the general
            // sentence is printed.
            QDBusMessage get = propertiesCall("Get");
            get << QStringLiteral("LastReason");
            const QDBusMessage reply = bus_.call(get, QDBus::Block, 10 * 1000);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                // Get answers with a variant, so the string has to be taken out of the
                // QDBusVariant first.
                reason = reply.arguments().at(0).value<QDBusVariant>().variant().toString();
            }
        }
        say(reason.isEmpty() ? QStringLiteral("keep-awake turned off") : reason);
    }

  private:
    QDBusConnection bus_;
};

}  // namespace

ControlClient::ControlClient(std::string application, std::string settingsFile)
    : application_(std::move(application)), settingsFile_(std::move(settingsFile)) {}

// Has to succeed before isRunning() is called, which uses bus.interface() directly.
bool ControlClient::connected() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) {
        say(QStringLiteral("no session bus to reach the application on (%1)")
                .arg(bus.lastError().message()));
        return false;
    }
    return true;
}

// True once the bus name has an owner, whether that was so before or the application was started
// here. Each failure prints its own message, so callers only choose the exit status.
bool ControlClient::ensureRunning() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Made before the first check, so that a name taken at any moment after that check still
    // reaches the loop below.
    QDBusServiceWatcher watcher(QString::fromLatin1(control::kBusName), bus,
                                QDBusServiceWatcher::WatchForRegistration);
    if (isRunning(bus)) {
        return true;
    }
    if (removed()) {
        say(
            QStringLiteral("roduvera was removed (its helper unregistered and its settings "
                           "cleared); to set it up again, start roduvera from the desktop’s menu"));
        return false;
    }

    // Detached: its own session, no terminal, nothing of ours but the environment.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Descriptor 0 is opened for reading, 1 and 2 for writing. If the application kept the
    // caller's output, a pipe reading from this command would not see its end until the
    // application quit.
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // In a session of its own, the application gets neither the Ctrl-C nor the hangup of this
    // terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {application_.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn takes the path as it is, without a PATH search, and returns the error number
    // itself instead of setting errno, hence strerror(result) below.
    const int result = ::posix_spawn(&pid, application_.c_str(), &files, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (result != 0) {
        say(QStringLiteral("couldn’t start the application %1 (%2)")
                .arg(QString::fromStdString(application_),
                     QString::fromLocal8Bit(strerror(result))));
        return false;
    }

    // Ends at whichever comes first: the name is taken, the 20 seconds are over or the spawned
    // process ends.
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
    QTimer::singleShot(kStartTimeout, &loop, &QEventLoop::quit);
    // Nor wait for an application that has ended already (it may have lost a race for the
    // name to another one starting, which the check below then finds).
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::optional<QSocketNotifier> ended;
    // A pidfd becomes readable when its process ends. Without one, the loop still ends by the name
    // or the timer.
    if (pidfd.valid()) {
        ended.emplace(pidfd.get(), QSocketNotifier::Read);
        QObject::connect(&*ended, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    }
    if (!isRunning(bus)) {
        loop.exec();
    }
    ended.reset();
    // The owner of the name decides, not what ended the loop, so a name taken at the last moment
    // still counts as started.
    if (!isRunning(bus)) {
        say(QStringLiteral("the application did not start (its lines are in the system log)"));
        return false;
    }
    return true;
}

// True only when both signs are there. Whatever can't be found out (no system bus, an error, no
// answer) gives false, so doubt leads to starting the application. exists() follows links, so the
// separate isSymLink() test makes a link whose target is missing count as settings too.
bool ControlClient::removed() {
    // What Uninstall leaves: no settings, and the helper's unit masked. A first run has no
    // settings either, but the package leaves the unit loadable. Only read, never changed,
    // and never asking anyone for a password.
    if (QFileInfo(QString::fromStdString(settingsFile_)).exists() ||
        QFileInfo(QString::fromStdString(settingsFile_)).isSymLink()) {
        return false;
    }
    QDBusConnection system = QDBusConnection::systemBus();
    if (!system.isConnected()) {
        return false;
    }
    QDBusMessage query = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.systemd1"), QStringLiteral("/org/freedesktop/systemd1"),
        QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("GetUnitFileState"));
    query << fromView(HelperProtocol::kUnitName);
    query.setInteractiveAuthorizationAllowed(false);
    const QDBusMessage reply = system.call(query, QDBus::Block, kShortTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return false;
    }
    const QString state = reply.arguments().at(0).toString();
    // masked-runtime is a mask that lasts until the next boot.
    return state == QLatin1String("masked") || state == QLatin1String("masked-runtime");
}

// Blocks until the application has decided, up to kArmingTimeoutMs, and returns 0 only when
// keep-awake is on.
int ControlClient::on(std::chrono::seconds limit) {
    if (!connected() || !ensureRunning()) {
        return kMistake;
    }
    QDBusMessage request = controlCall(limit.count() > 0 ? "TurnOnFor" : "TurnOn");
    if (limit.count() > 0) {
        // TurnOnFor is matched with the signature u, so the limit has to go as an unsigned 32-bit
        // number and must fit one.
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

// Never starts the application, since without it there is nothing to turn off.
int ControlClient::off() {
    if (!connected()) {
        return kMistake;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!isRunning(bus)) {
        return 0;  // not running: keep-awake is off
    }
    // The application answers after keep-awake has gone off, so a status asked right after this
    // returns shows it.
    const QDBusMessage reply = bus.call(controlCall("TurnOff"), QDBus::Block, kShortTimeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        say(QStringLiteral("couldn’t turn keep-awake off: ") + reply.errorMessage());
        return kMistake;
    }
    return 0;
}

// An application that isn't running is a valid answer with exit status 0; only a missing bus or a
// failed query gives kMistake.
int ControlClient::status(bool json) {
    if (!connected()) {
        return kMistake;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    const bool running = isRunning(bus);
    QVariantMap properties;
    if (running) {
        const QDBusMessage reply =
            bus.call(propertiesCall("GetAll"), QDBus::Block, kShortTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage || reply.arguments().isEmpty()) {
            say(QStringLiteral("couldn’t ask the application: ") + reply.errorMessage());
            return kMistake;
        }
        // The map arrives still marshalled in a QDBusArgument, which qdbus_cast unpacks.
        properties = qdbus_cast<QVariantMap>(reply.arguments().at(0).value<QDBusArgument>());
    }
    // A missing key reads as false, an empty string or 0, so the empty map of an application that
    // isn't running gives off with no holds.
    const bool on = properties.value(QStringLiteral("On")).toBool();
    const QString lastReason = properties.value(QStringLiteral("LastReason")).toString();
    const qulonglong holds = properties.value(QStringLiteral("Holds")).toULongLong();
    const qulonglong timeLeft = properties.value(QStringLiteral("TimeLeft")).toULongLong();
    QString text;
    if (json) {
        // The same five keys are there in each case, running or not; an empty reason and a time of
        // 0 become null, so that a script need not tell them from real values.
        QJsonObject object{{QStringLiteral("on"), on},
                           {QStringLiteral("running"), running},
                           {QStringLiteral("holds"), static_cast<qint64>(holds)}};
        object.insert(QStringLiteral("lastReason"),
                      lastReason.isEmpty() ? QJsonValue() : QJsonValue(lastReason));
        object.insert(QStringLiteral("timeLeft"),
                      timeLeft == 0 ? QJsonValue() : QJsonValue(static_cast<qint64>(timeLeft)));
        text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    } else if (!running) {
        text = QStringLiteral("off — roduvera is not running");
    } else {
        // With 2 holds and 5400 s left this gives: on — held by 2 runs; 1h30m left.
        QStringList details;
        if (on && holds > 0) {
            details << (holds == 1 ? QStringLiteral("held by 1 run")
                                   : QStringLiteral("held by %1 runs").arg(holds));
        }
        if (on && timeLeft > 0) {
            details << durationText(timeLeft) + QStringLiteral(" left");
        }
        if (!lastReason.isEmpty()) {
            // While off, the reason explains the present state and stands alone; while on, it
            // belongs to an earlier time and is introduced as such.
            details << (on ? QStringLiteral("last turned off: ") + lastReason : lastReason);
        }
        text = (on ? QStringLiteral("on") : QStringLiteral("off")) +
               (details.isEmpty() ? QString() : QStringLiteral(" — ") + details.join(u"; "));
    }
    std::printf("%s\n", text.toLocal8Bit().constData());
    return 0;
}

// command must not be empty, as its first element is read at once. Returns the command's status,
// or 125 when keep-awake did not come on and the command was never started.
int ControlClient::run(std::chrono::seconds limit, const std::vector<std::string>& command) {
    // A command that cannot run fails as in a shell, before anything is turned on.
    std::string notRunnable;
    if (const int status = CommandRunner::check(command.front(), notRunnable); status != 0) {
        say(QString::fromStdString(notRunnable));
        return status;
    }
    // Whatever keeps keep-awake from coming on, run's status says so the same way.
    if (!connected() || !ensureRunning()) {
        return kCouldNotTurnOn;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Listens before the hold is asked for, so a turn-off right after arming is not missed.
    TurnedOffPrinter printer(bus);

    QDBusMessage hold = controlCall("Hold");
    // Hold takes the limit in each case, with 0 for none, where on() chooses between two methods.
    hold << static_cast<uint>(limit.count());
    const auto [isOn, reason] = armingAnswer(bus.call(hold, QDBus::Block, kArmingTimeoutMs));
    if (!isOn) {
        say(reason);
        return kCouldNotTurnOn;
    }

    // Should the application go meanwhile, its holds and keep-awake go with it.
    QDBusServiceWatcher quitting(QString::fromLatin1(control::kBusName), bus,
                                 QDBusServiceWatcher::WatchForUnregistration);
    // Called from the event loop while the command runs. The command itself goes on.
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
    // Sent also when the command could not start. The application files the hold under this
    // connection's bus name, so no argument is needed, and the answer is ignored because the exit
    // status belongs to the command.
    bus.call(controlCall("Release"), QDBus::Block, kShortTimeoutMs);
    return status;
}

}  // namespace roduvera

#include "ControlClient.moc"
