/*
 * Answers a read from settings_, then from registered_, and at last with false or 0. A setter
 * first refreshes from the file, then write stores, syncs and tells the observers. Changes from
 * outside come through the watcher to fileChanged. Both paths share lastSeen_, the text of the
 * values last known: write brings it up to date, so the watcher's echo of the store's own save
 * compares equal and is dropped. With memoryOnly_ set, settings_ points at kNowhere and the same
 * code works in memory.
 */
#include "IniDefaultsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "RoduveraIDs.h"

namespace roduvera {

namespace {

// Takes the text whole or not at all: "12 px" gives nothing. What is no plain integer is tried as
// a decimal and cut towards zero, so "1e3" reads as 1000 and "-2.7" as -2.
std::optional<long long> parseInteger(const std::string& s) {
    long long value = 0;
    const char* end = s.data() + s.size();
    const auto [ptr, ec] = std::from_chars(s.data(), end, value);
    if (ec == std::errc() && ptr == end && !s.empty()) {
        return value;
    }
    double d = 0;
    const auto [dptr, dec] = std::from_chars(s.data(), end, d);
    // The upper bound is strict because the largest long long, 2^63-1, becomes 2^63 as a double,
    // and casting that back would overflow. The lower bound, -2^63, is exact and is included.
    if (dec == std::errc() && dptr == end && std::isfinite(d) &&
        d >= static_cast<double>(std::numeric_limits<long long>::min()) &&
        d < static_cast<double>(std::numeric_limits<long long>::max())) {
        return static_cast<long long>(d);
    }
    return std::nullopt;
}

std::optional<bool> parseBool(const std::string& s) {
    const QString lower = QString::fromStdString(s).trimmed().toLower();
    if (lower == u"true" || lower == u"yes") {
        return true;
    }
    if (lower == u"false" || lower == u"no") {
        return false;
    }
    if (auto n = parseInteger(lower.toStdString())) {
        return *n != 0;
    }
    return std::nullopt;
}

// Conversions of a stored value; absent when it is of a type that has no such reading.
std::optional<bool> asBool(const QVariant& v) {
    // Values read from INI text come back as strings, while one set in this process can still have
    // its own type, so both kinds are handled.
    switch (v.metaType().id()) {
        case QMetaType::Bool:
            return v.toBool();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            return v.toLongLong() != 0;
        case QMetaType::Double:
            return v.toDouble() != 0.0;
        case QMetaType::QString:
            return parseBool(v.toString().trimmed().toStdString());
        default:
            return std::nullopt;
    }
}

// Narrower than asBool: a double gives nothing, and "yes", true as a bool, has no integer reading.
std::optional<long long> asInteger(const QVariant& v) {
    switch (v.metaType().id()) {
        case QMetaType::Bool:
            return v.toBool() ? 1 : 0;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
            return v.toLongLong();
        case QMetaType::QString: {
            const QString s = v.toString().trimmed();
            if (s.compare(u"true", Qt::CaseInsensitive) == 0) {
                return 1;
            }
            if (s.compare(u"false", Qt::CaseInsensitive) == 0) {
                return 0;
            }
            return parseInteger(s.toStdString());
        }
        default:
            return std::nullopt;
    }
}

QVariant toVariant(const DefaultsValue& v) {
    return std::visit(
        [](const auto& x) -> QVariant {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return QString::fromStdString(x);
            } else {
                return QVariant::fromValue(x);
            }
        },
        v);
}

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Where a domain lives in memory only: under a device, so nothing can be read or written
// there (QSettings without a file name would use the current folder).
const QString kNowhere = QStringLiteral("/dev/null/roduvera.conf");

}  // namespace

std::string IniDefaultsStore::defaultFilePath() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString domain = QString::fromUtf8(
        RoduveraIDs::appBundleID.data(), static_cast<qsizetype>(RoduveraIDs::appBundleID.size()));
    return (config + QLatin1Char('/') + domain + QStringLiteral("/roduvera.conf")).toStdString();
}

IniDefaultsStore::IniDefaultsStore(MainQueue& queue, Log& log)
    : IniDefaultsStore(queue, log, defaultFilePath()) {}

IniDefaultsStore::IniDefaultsStore(MainQueue& queue, Log& log, std::string filePath)
    : queue_(queue), log_(log), path_(std::move(filePath)) {
    // QSettings reads its file as it is made: what cannot be settings goes before.
    memoryOnly_ = !setAsideIfNotSettings();
    settings_ =
        std::make_unique<QSettings>(memoryOnly_ ? kNowhere : qs(path_), QSettings::IniFormat);
    lastSeen_ = storedText();
}

void IniDefaultsStore::refresh() {
    // Nothing here clears memoryOnly_ again: once it is set, the file is no longer looked at, even
    // if it becomes usable.
    if (!memoryOnly_ && !setAsideIfNotSettings()) {
        // Left where it cannot be moved, it is not read either: the domain lives in memory.
        memoryOnly_ = true;
        settings_ = std::make_unique<QSettings>(kNowhere, QSettings::IniFormat);
    }
    settings_->sync();
}

bool IniDefaultsStore::setAsideIfNotSettings() {
    struct stat info {};
    // stat follows a link, so a link to a proper file passes; the rename below moves the link
    // itself and leaves its target in place.
    if (::stat(path_.c_str(), &info) != 0) {
        return true;  // nothing there (or a dangling link): nothing to read
    }
    std::string why;
    // The type is checked before the open, since opening a pipe or device can block; O_NONBLOCK
    // covers one put there in between. The open just tests that the file can be read. Exactly
    // kLargestFile bytes still pass.
    if (!S_ISREG(info.st_mode)) {
        why = "it is not a regular file";
    } else if (info.st_size > kLargestFile) {
        why = "it holds " + std::to_string(info.st_size) +
              " bytes, more than a settings file does (1 MiB at most)";
    } else if (const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd < 0) {
        why = std::string("it cannot be read (") + std::strerror(errno) + ")";
    } else {
        ::close(fd);
        return true;
    }
    // A name of its own beside it, never one that is taken.
    const std::string stem =
        path_ + ".unreadable-" +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString();
    std::string aside = stem;
    int error = 0;
    for (int n = 2; n < 100; ++n) {
        // RENAME_NOREPLACE makes the test for a free name and the rename one step, so no other
        // file is overwritten. A taken name gives EEXIST and the next is tried: stem, stem-2,
        // stem-3, up to stem-98. Any other error ends the loop.
        error = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0
                    ? 0
                    : errno;
        if (error != EEXIST) {
            break;
        }
        aside = stem + "-" + std::to_string(n);
    }
    if (error != 0) {
        log_.line("[roduvera] settings file " + path_ + " is not read: " + why +
                      "; it could not be moved aside (" + std::strerror(error) +
                      "), so the defaults are used and nothing is saved",
                  Log::Priority::warning);
        return false;
    }
    log_.line("[roduvera] settings file " + path_ + " moved aside to " + aside + ": " + why +
                  "; using the defaults",
              Log::Priority::warning);
    return true;
}

IniDefaultsStore::~IniDefaultsStore() = default;

// Adds to what was registered before: a key given again takes the new value, the others stay. No
// observer is told.
void IniDefaultsStore::registerDefaults(const std::map<std::string, DefaultsValue>& defaults) {
    for (const auto& [key, value] : defaults) {
        registered_[key] = value;
    }
}

// A stored value without a boolean reading, such as "maybe", counts as not stored, and the
// registered default answers. The file is not refreshed here; another process's change shows after
// the next sync.
bool IniDefaultsStore::boolForKey(const std::string& key) {
    if (const QVariant stored = settings_->value(qs(key)); stored.isValid()) {
        if (auto b = asBool(stored)) {
            return *b;
        }
    }
    if (const auto it = registered_.find(key); it != registered_.end()) {
        return asBool(toVariant(it->second)).value_or(false);
    }
    return false;
}

long long IniDefaultsStore::integerForKey(const std::string& key) {
    if (const QVariant stored = settings_->value(qs(key)); stored.isValid()) {
        if (auto n = asInteger(stored)) {
            return *n;
        }
    }
    if (const auto it = registered_.find(key); it != registered_.end()) {
        // asInteger has no case for doubles, so a registered one is cut here: 2.9 gives 2, while
        // infinity and NaN give 0.
        if (const auto* d = std::get_if<double>(&it->second)) {
            return std::isfinite(*d) ? static_cast<long long>(*d) : 0;
        }
        return asInteger(toVariant(it->second)).value_or(0);
    }
    return 0;
}

void IniDefaultsStore::setBool(const std::string& key, bool value) {
    // What another process saved meanwhile counts (a sync with nothing to write only reads).
    refresh();
    // Compared by meaning: a file that says "yes" is left alone when true is set, and a value
    // without a boolean reading is replaced. Registered defaults do not count as stored, so
    // setting the same value still writes it.
    if (const QVariant stored = settings_->value(qs(key));
        !unsaved_ && stored.isValid() && asBool(stored) == value) {
        return;
    }
    write(key, value);
}

void IniDefaultsStore::setInteger(const std::string& key, long long value) {
    refresh();
    if (const QVariant stored = settings_->value(qs(key));
        !unsaved_ && stored.isValid() && asInteger(stored) == value) {
        return;
    }
    write(key, QVariant::fromValue(value));
}

void IniDefaultsStore::write(const std::string& key, const QVariant& value) {
    // The whole domain is written back, so every other value survives; if the place cannot be
    // written, the value still holds in memory and goes to disk with the next write that can.
    QDir().mkpath(QFileInfo(qs(path_)).absolutePath());
    settings_->setValue(qs(key), value);
    settings_->sync();
    unsaved_ = settings_->status() == QSettings::AccessError;
    // Taken after the sync, so that fileChanged finds nothing new in this save.
    lastSeen_ = storedText();
    // The save may have replaced the watched file or created its folder, so the watches are
    // renewed.
    watchFile();
    notify();
}

void IniDefaultsStore::removePersistentDomain() {
    // The clear is synced before the file goes; left pending, a later sync would write it and
    // bring the file back. Registered defaults stay and answer from then on.
    settings_->clear();
    settings_->sync();
    QFile::remove(qs(path_));
    lastSeen_ = storedText();
    notify();
}

std::unique_ptr<Subscription> IniDefaultsStore::observe(std::function<void()> onChange) {
    auto observer = std::make_shared<std::function<void()>>(std::move(onChange));
    std::erase_if(observers_, [](const auto& o) { return !*o; });
    observers_.push_back(observer);
    startWatching();
    struct Handle final : Subscription {
        explicit Handle(std::shared_ptr<std::function<void()>> o) : observer(std::move(o)) {}
        // Emptying the shared function ends the subscription, and the handle may outlive the
        // store. The empty entry stays in observers_ until the next observe drops it.
        ~Handle() override { *observer = nullptr; }
        std::shared_ptr<std::function<void()>> observer;
    };
    return std::make_unique<Handle>(std::move(observer));
}

void IniDefaultsStore::notify() {
    // Each queued call looks at its observer when it runs: one unsubscribed in the meantime is
    // gone or empty and is skipped.
    for (const auto& observer : observers_) {
        std::weak_ptr<std::function<void()>> weak = observer;
        queue_.async([weak] {
            if (auto o = weak.lock(); o && *o) {
                (*o)();
            }
        });
    }
}

void IniDefaultsStore::startWatching() {
    // Changes by other processes can only be seen with an event loop to deliver them.
    if (watcher_ || QCoreApplication::instance() == nullptr) {
        return;
    }
    watcher_ = std::make_unique<QFileSystemWatcher>();
    QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged,
                     [this](const QString&) { fileChanged(); });
    QObject::connect(watcher_.get(), &QFileSystemWatcher::fileChanged,
                     [this](const QString&) { fileChanged(); });
    // The content at this moment is the baseline, so the first event reports what changed from
    // here on.
    settings_->sync();
    lastSeen_ = storedText();
    watchFile();
}

void IniDefaultsStore::watchFile() {
    if (!watcher_) {
        return;
    }
    // Saves replace the file, so the folder is watched to see new files appear; the file itself
    // for writers that edit it in place.
    const QString dir = QFileInfo(qs(path_)).absolutePath();
    // A file that is replaced or deleted drops out of QFileSystemWatcher's list, so this is
    // repeated after each write and event. A path that does not exist yet waits for a later call.
    if (QFileInfo::exists(dir) && !watcher_->directories().contains(dir)) {
        watcher_->addPath(dir);
    }
    if (QFileInfo::exists(qs(path_)) && !watcher_->files().contains(qs(path_))) {
        watcher_->addPath(qs(path_));
    }
}

void IniDefaultsStore::fileChanged() {
    refresh();
    watchFile();
    std::map<std::string, std::string> now = storedText();
    // The folder watch also fires for neighbouring files; equal text means there is nothing to
    // tell.
    if (now == lastSeen_) {
        return;
    }
    lastSeen_ = std::move(now);
    notify();
}

std::map<std::string, std::string> IniDefaultsStore::storedText() {
    std::map<std::string, std::string> text;
    // Text compares whatever the type: a bool true just set and the "true" read back from the file
    // are equal.
    for (const QString& key : settings_->allKeys()) {
        text[key.toStdString()] = settings_->value(key).toString().toStdString();
    }
    return text;
}

}  // namespace roduvera
