#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DefaultsStore.h"
#include "Log.h"
#include "MainQueue.h"

class QSettings;
class QFileSystemWatcher;
class QVariant;

namespace roduvera {

// The application's user-defaults domain as an INI file of QSettings, by default
// $XDG_CONFIG_HOME/it.ruvev.roduvera/roduvera.conf. Every write is synced at once through
// QSettings' atomic save (a crash leaves the old file or the new one, never half of one).
// Registered defaults live only in memory. Observers are told on the main queue after each
// write of this process and, while observed under a Qt event loop, after another process
// changed the file.
// A value is written only when it changes what the file says.
// A file that cannot be parsed, a value of a foreign type or a place that cannot be written
// reads as the registered defaults; nothing of it is fatal. What cannot be a settings file at
// all (more than 1 MiB, not a regular file, or not readable) is not read: it is renamed aside
// (never deleted), a warning is logged and the domain starts empty.
class IniDefaultsStore final : public DefaultsStore {
  public:
    IniDefaultsStore(MainQueue& queue, Log& log);
    IniDefaultsStore(MainQueue& queue, Log& log, std::string filePath);
    ~IniDefaultsStore() override;
    IniDefaultsStore(const IniDefaultsStore&) = delete;
    IniDefaultsStore& operator=(const IniDefaultsStore&) = delete;

    // $XDG_CONFIG_HOME (or ~/.config) / it.ruvev.roduvera / roduvera.conf
    static std::string defaultFilePath();
    const std::string& filePath() const { return path_; }

    void registerDefaults(const std::map<std::string, DefaultsValue>& defaults) override;
    bool boolForKey(const std::string& key) override;
    long long integerForKey(const std::string& key) override;
    void setBool(const std::string& key, bool value) override;
    void setInteger(const std::string& key, long long value) override;
    void removePersistentDomain() override;
    std::unique_ptr<Subscription> observe(std::function<void()> onChange) override;

    // The largest file read as settings.
    static constexpr long long kLargestFile = 1 << 20;

  private:
    void write(const std::string& key, const QVariant& value);
    // Renames the file aside when it cannot be a settings file; false when it had to be but
    // could not be.
    bool setAsideIfNotSettings();
    // Sets aside what cannot be settings, then reads what another process saved meanwhile (a
    // sync with nothing to write only reads, and only a file that changed).
    void refresh();
    void startWatching();
    void watchFile();
    void fileChanged();
    std::map<std::string, std::string> storedText();
    void notify();

    MainQueue& queue_;
    Log& log_;
    std::string path_;
    // The last write did not reach the disk, so the next one goes there even if it changes
    // nothing in memory.
    bool unsaved_ = false;
    // The file could not be set aside, so nothing is read from it or written to it.
    bool memoryOnly_ = false;
    std::unique_ptr<QSettings> settings_;
    std::unique_ptr<QFileSystemWatcher> watcher_;
    std::map<std::string, DefaultsValue> registered_;
    std::map<std::string, std::string> lastSeen_;
    std::vector<std::shared_ptr<std::function<void()>>> observers_;
};

}  // namespace roduvera
