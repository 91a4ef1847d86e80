/*
 * Holds settings in two maps: values written, and registered defaults that answer when nothing is
 * written for a key. The typed readers look a key up through find() and convert whatever type they
 * meet. Writes and removePersistentDomain() change the stored map at once, then queue one call per
 * observer, so observers hear of a change only when the queue runs.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DefaultsStore.h"
#include "MainQueue.h"

namespace roduvera::testing {

// A user-defaults domain in memory. Observers are told through the given main queue.
class MemoryDefaults final : public DefaultsStore {
  public:
    explicit MemoryDefaults(MainQueue& queue) : queue_(queue) {}

    // Merges into earlier registrations, the later value winning for a repeated key. Observers are
    // not told.
    void registerDefaults(const std::map<std::string, DefaultsValue>& defaults) override {
        for (const auto& [k, v] : defaults) {
            registered[k] = v;
        }
    }
    bool boolForKey(const std::string& key) override {
        const DefaultsValue* v = find(key);
        if (v == nullptr)
            return false;
        if (auto b = std::get_if<bool>(v))
            return *b;
        if (auto i = std::get_if<long long>(v))
            return *i != 0;
        if (auto d = std::get_if<double>(v))
            return *d != 0.0;
        // Only these exact spellings count as true; "TRUE" or "2" reads as false.
        const auto& s = std::get<std::string>(*v);
        return s == "true" || s == "YES" || s == "yes" || s == "1";
    }
    long long integerForKey(const std::string& key) override {
        const DefaultsValue* v = find(key);
        if (v == nullptr)
            return 0;
        if (auto b = std::get_if<bool>(v))
            return *b ? 1 : 0;
        if (auto i = std::get_if<long long>(v))
            return *i;
        if (auto d = std::get_if<double>(v))
            return static_cast<long long>(*d);
        try {
            // Leading digits are enough: "12px" reads as 12. Text with no number, or one out of
            // range, throws and reads as 0.
            return std::stoll(std::get<std::string>(*v));
        } catch (...) {
            return 0;
        }
    }
    void setBool(const std::string& key, bool value) override { set(key, value); }
    void setInteger(const std::string& key, long long value) override { set(key, value); }
    void removePersistentDomain() override {
        // Registered defaults stay, so later reads fall back to them. This counts as a removal,
        // not a write.
        stored.clear();
        ++removals;
        notify();
    }
    std::unique_ptr<Subscription> observe(std::function<void()> onChange) override {
        // The handle and observers_ share this one function object, so emptying it through the
        // handle also silences the entry left in the list.
        auto obs = std::make_shared<std::function<void()>>(std::move(onChange));
        observers_.push_back(obs);
        struct Handle final : Subscription {
            std::shared_ptr<std::function<void()>> keep;
            explicit Handle(std::shared_ptr<std::function<void()>> k) : keep(std::move(k)) {}
            ~Handle() override { *keep = nullptr; }
        };
        return std::make_unique<Handle>(obs);
    }

    // Stores without telling observers, as a value written before the process started.
    void preset(const std::string& key, DefaultsValue value) { stored[key] = std::move(value); }

    std::map<std::string, DefaultsValue> stored;
    std::map<std::string, DefaultsValue> registered;
    int removals = 0;
    int writes = 0;

  private:
    const DefaultsValue* find(const std::string& key) const {
        if (auto it = stored.find(key); it != stored.end())
            return &it->second;
        if (auto it = registered.find(key); it != registered.end())
            return &it->second;
        return nullptr;
    }
    // Counts and notifies even when the new value equals the old one.
    void set(const std::string& key, DefaultsValue value) {
        stored[key] = std::move(value);
        ++writes;
        notify();
    }
    void notify() {
        for (const auto& weak : observers_) {
            // The lambda shares ownership of the callback and tests it only when it runs, so an
            // observer whose handle went away after the change was queued is skipped.
            queue_.async([weak] {
                if (*weak)
                    (*weak)();
            });
        }
    }

    MainQueue& queue_;
    std::vector<std::shared_ptr<std::function<void()>>> observers_;
};

}  // namespace roduvera::testing
