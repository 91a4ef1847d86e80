#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "Subscription.h"

namespace roduvera {

using DefaultsValue = std::variant<bool, long long, double, std::string>;

// The application's user-defaults domain: persistent values, a volatile registration layer
// under them, and change notifications.
class DefaultsStore {
  public:
    virtual ~DefaultsStore() = default;

    // Values returned for keys that have no stored value; never persisted.
    virtual void registerDefaults(const std::map<std::string, DefaultsValue>& defaults) = 0;

    // The stored value, else the registered one, converted; false / 0 when neither exists or
    // the value cannot be converted.
    virtual bool boolForKey(const std::string& key) = 0;
    virtual long long integerForKey(const std::string& key) = 0;

    virtual void setBool(const std::string& key, bool value) = 0;
    virtual void setInteger(const std::string& key, long long value) = 0;

    // Removes every stored key of the domain, in memory and on disk. Registered defaults stay.
    virtual void removePersistentDomain() = 0;

    // onChange runs on the main queue after each change of the domain, own writes included.
    virtual std::unique_ptr<Subscription> observe(std::function<void()> onChange) = 0;
};

}  // namespace roduvera
