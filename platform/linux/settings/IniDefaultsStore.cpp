#include "IniDefaultsStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>
#include <charconv>
#include <cmath>
#include <limits>

#include "RoduveraIDs.h"

namespace roduvera {

namespace {

std::optional<long long> parseInteger(const std::string& s) {
    long long value = 0;
    const char* end = s.data() + s.size();
    const auto [ptr, ec] = std::from_chars(s.data(), end, value);
    if (ec == std::errc() && ptr == end && !s.empty()) {
        return value;
    }
    double d = 0;
    const auto [dptr, dec] = std::from_chars(s.data(), end, d);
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

}  // namespace

std::string IniDefaultsStore::defaultFilePath() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString domain = QString::fromUtf8(
        RoduveraIDs::appBundleID.data(), static_cast<qsizetype>(RoduveraIDs::appBundleID.size()));
    return (config + QLatin1Char('/') + domain + QStringLiteral("/roduvera.conf")).toStdString();
}

IniDefaultsStore::IniDefaultsStore(MainQueue& queue) : IniDefaultsStore(queue, defaultFilePath()) {}

IniDefaultsStore::IniDefaultsStore(MainQueue& queue, std::string filePath)
    : queue_(queue),
      path_(std::move(filePath)),
      settings_(std::make_unique<QSettings>(qs(path_), QSettings::IniFormat)) {
    lastSeen_ = storedText();
}

IniDefaultsStore::~IniDefaultsStore() = default;

void IniDefaultsStore::registerDefaults(const std::map<std::string, DefaultsValue>& defaults) {
    for (const auto& [key, value] : defaults) {
        registered_[key] = value;
    }
}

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
        if (const auto* d = std::get_if<double>(&it->second)) {
            return std::isfinite(*d) ? static_cast<long long>(*d) : 0;
        }
        return asInteger(toVariant(it->second)).value_or(0);
    }
    return 0;
}

void IniDefaultsStore::setBool(const std::string& key, bool value) {
    write(key, value);
}

void IniDefaultsStore::setInteger(const std::string& key, long long value) {
    write(key, QVariant::fromValue(value));
}

void IniDefaultsStore::write(const std::string& key, const QVariant& value) {
    // The whole domain is written back, so every other value survives; if the place cannot be
    // written, the value still holds in memory and goes to disk with the next write that can.
    QDir().mkpath(QFileInfo(qs(path_)).absolutePath());
    settings_->setValue(qs(key), value);
    settings_->sync();
    lastSeen_ = storedText();
    watchFile();
    notify();
}

void IniDefaultsStore::removePersistentDomain() {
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
        ~Handle() override { *observer = nullptr; }
        std::shared_ptr<std::function<void()>> observer;
    };
    return std::make_unique<Handle>(std::move(observer));
}

void IniDefaultsStore::notify() {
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
    if (QFileInfo::exists(dir) && !watcher_->directories().contains(dir)) {
        watcher_->addPath(dir);
    }
    if (QFileInfo::exists(qs(path_)) && !watcher_->files().contains(qs(path_))) {
        watcher_->addPath(qs(path_));
    }
}

void IniDefaultsStore::fileChanged() {
    settings_->sync();
    watchFile();
    std::map<std::string, std::string> now = storedText();
    if (now == lastSeen_) {
        return;
    }
    lastSeen_ = std::move(now);
    notify();
}

std::map<std::string, std::string> IniDefaultsStore::storedText() {
    std::map<std::string, std::string> text;
    for (const QString& key : settings_->allKeys()) {
        text[key.toStdString()] = settings_->value(key).toString().toStdString();
    }
    return text;
}

}  // namespace roduvera
