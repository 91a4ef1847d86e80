#include "SysfsThermalSource.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "SysfsFiles.h"
#include "SysfsThermalSensors.h"

namespace roduvera {

namespace {

namespace fs = std::filesystem;
using thermal::Chip;
using thermal::ClassKind;
using thermal::Entry;
using thermal::Role;
using thermal::Sensor;

// Critical comes this far before a critical trip, an emergency or a crit that is a shutdown,
// so that the guard acts before the kernel powers the machine off (thermal_core's handling of
// a critical trip, Documentation/driver-api/thermal/sysfs-api.rst) or the hardware stops: one
// sample is 5 s, and 5 °C covers the case rising at up to 1 °C a second meanwhile.
constexpr long kCriticalMarginMilliC = 5000;
// How far below the limit that would raise its level a reading counts as warm (1).
constexpr long kWarmMarginMilliC = 5000;
// How far a reading must fall below a limit before the level it raised is left.
constexpr long kHysteresisMilliC = 3000;
// A sensor that fails this many reads in a row no longer counts (its last reading is
// forgotten) and is tried again only once a minute: a device that has gone may take long to say
// so at every read.
constexpr int kFailuresToForget = 3;
// The processor pinned at its limit counts where no sensor of the case can tell whether the
// machine sheds the heat: when it has been pinned on all but one in six samples of a minute.
constexpr std::chrono::milliseconds kSustained{60000};
// Samples in a row not pinned before that rule's level is left.
constexpr int kQuietSamples = 2;

constexpr std::string_view kNothingToWatch =
    "[roduvera] thermal: no temperature sensor with limits and no throttle counter found — "
    "the heat guard cannot see how warm this machine runs";

std::optional<long> lower(std::optional<long> a, std::optional<long> b) {
    if (!a || !b) {
        return a ? a : b;
    }
    return std::min(*a, *b);
}

// One sensor and what its readings have been.
struct Tracked {
    Sensor sensor;
    std::optional<long> last;   // the reading that counts; absent while it does not count
    std::optional<long> first;  // the first reading, to tell a live sensor from a fixed value
    bool moved = false;
    int failures = 0;
    int untilRead = 0;  // samples left before the next read

    void forget() {
        last.reset();
        failures = 0;
        untilRead = 0;
    }
};

struct TrackedChip {
    Chip chip;
    std::vector<Tracked> sensors;
};

// The level of one sensor at a reading: 3 a margin before its critical limit; 2 at or past
// the hot limit of the case or of a component; 1 a few degrees below the next of these or at
// and past a processor's own throttle point; else 0.
int levelAt(const Sensor& s, long milliC) {
    const std::optional<long> critical =
        s.critical ? std::optional<long>(*s.critical - kCriticalMarginMilliC) : std::nullopt;
    if (critical && milliC >= *critical) {
        return 3;
    }
    if (s.role != Role::processor && s.hot && milliC >= *s.hot) {
        return 2;
    }
    const std::optional<long> next = lower(s.hot, critical);
    return next && milliC >= *next - kWarmMarginMilliC ? 1 : 0;
}

// What the readings of one sample say, at the readings themselves or a hysteresis above them.
struct Look {
    int level = 0;
    bool notShed = false;       // the case or a component at 2 or more
    bool nearJunction = false;  // a processor a margin before its hwmon crit

    void add(const Sensor& s, long milliC) {
        const int l = levelAt(s, milliC);
        level = std::max(level, l);
        notShed = notShed || (s.role != Role::processor && l >= 2);
        nearJunction = nearJunction || (s.role == Role::processor && s.junction &&
                                        milliC >= *s.junction - kCriticalMarginMilliC);
    }
    // With the processor rule's level: a processor at its hard limit while the heat is not
    // shed has nothing left to do but stop.
    int finish(int processorRule) const {
        const int l = std::max(level, processorRule);
        return (notShed || processorRule >= 2) && nearJunction ? 3 : l;
    }
};

// Whether the processor has been pinned on nearly every sample of the last window.
class PinnedWindow {
  public:
    explicit PinnedWindow(std::size_t samples) : ring_(std::max<std::size_t>(samples, 1)) {}

    // Takes one sample; true while the rule holds.
    bool add(bool pinned) {
        count_ += static_cast<std::size_t>(pinned) - static_cast<std::size_t>(ring_[next_]);
        ring_[next_] = pinned;
        next_ = (next_ + 1) % ring_.size();
        filled_ = std::min(filled_ + 1, ring_.size());
        if (!holds_) {
            holds_ = filled_ == ring_.size() && count_ >= ring_.size() - ring_.size() / 6;
            quiet_ = 0;
        } else if (quiet_ = pinned ? 0 : quiet_ + 1; quiet_ >= kQuietSamples) {
            // Left after quiet samples; a new minute is needed to hold again.
            holds_ = false;
            std::fill(ring_.begin(), ring_.end(), false);
            count_ = filled_ = next_ = 0;
        }
        return holds_;
    }

  private:
    std::vector<bool> ring_;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    std::size_t filled_ = 0;
    int quiet_ = 0;
    bool holds_ = false;
};

}  // namespace

class SysfsThermalSource::Sampler {
  public:
    Sampler(fs::path root, Log& log, std::chrono::milliseconds interval)
        : root_(std::move(root)),
          log_(log),
          intervalMs_(std::max<long>(1, static_cast<long>(interval.count()))),
          samplesPerWindow_(
              static_cast<std::size_t>((kSustained.count() + intervalMs_ - 1) / intervalMs_)),
          pinned_(samplesPerWindow_) {}

    int level() {
        if (!sampled_) {
            sample();
        }
        return level_;
    }

    // Takes one sample; true when the level changed.
    bool sample() {
        sampled_ = true;
        refresh();
        Look up;    // the readings
        Look down;  // the readings a hysteresis higher: the level they still hold
        bool pinned = false;
        // A live sensor of the case, which shows whether the heat is shed. One whose reading has
        // never changed is a value the firmware makes up (some desktop boards' ACPI zone reads
        // 27.8 °C whatever happens), no sensor.
        bool witness = false;
        for (auto& [kind, chips] : classes_) {
            for (auto& [name, tracked] : chips) {
                if (tracked.chip.pending || tracked.sensors.empty()) {
                    continue;
                }
                if (thermal::suspended(tracked.chip)) {
                    // A sleeping device is not hot, and reading it would wake it.
                    std::for_each(tracked.sensors.begin(), tracked.sensors.end(),
                                  [](Tracked& t) { t.forget(); });
                    continue;
                }
                for (Tracked& t : tracked.sensors) {
                    read(t);
                    if (!t.last) {
                        continue;
                    }
                    up.add(t.sensor, *t.last);
                    down.add(t.sensor, *t.last + kHysteresisMilliC);
                    pinned = pinned || (t.sensor.role == Role::processor && t.sensor.hot &&
                                        *t.last >= *t.sensor.hot);
                    witness = witness || (t.sensor.role == Role::chassis && t.moved);
                }
            }
        }
        pinned = throttledSinceLastSample() || pinned;
        const int processorRule = pinned_.add(pinned) && !witness ? 2 : 0;
        const int upLevel = up.finish(processorRule);
        const int downLevel = down.finish(processorRule);
        const int next = upLevel > level_ ? upLevel : std::min(level_, downLevel);
        const bool changed = next != level_;
        level_ = next;
        return changed;
    }

  private:
    using Chips = std::map<std::string, TrackedChip>;
    using Listing = std::optional<std::vector<Entry>>;

    void read(Tracked& t) const {
        if (t.untilRead > 0) {
            --t.untilRead;  // its last reading stands meanwhile
            return;
        }
        if (const std::optional<long> value = sysfs::readLong(t.sensor.input)) {
            const long milliC = *value * t.sensor.milliCPerUnit;
            t.moved = t.moved || (t.first && *t.first != milliC);
            t.first = t.first.value_or(milliC);
            t.last = milliC;
            t.failures = 0;
            t.untilRead = t.sensor.readEvery - 1;
        } else if (++t.failures >= kFailuresToForget) {
            t.last.reset();
            t.untilRead = static_cast<int>(samplesPerWindow_) - 1;
        }
        // else tried again at the next sample, so that one that has stopped goes quickly
    }

    // Looks at what changed in the class folders: new and replaced entries are looked into,
    // gone ones forgotten with their readings, sleeping ones looked into once awake.
    void refresh() {
        Listing zones = thermal::listEntries(root_, ClassKind::thermal);
        Listing supplies = thermal::listEntries(root_, ClassKind::powerSupply);
        Listing chips = thermal::listEntries(root_, ClassKind::hwmon);
        // A chip mirrors a zone or a supply by name, so a change among those looks again at
        // every chip.
        if (zones != listings_[0] || supplies != listings_[1]) {
            classes_[ClassKind::hwmon].clear();
        }
        update(ClassKind::thermal, zones, {});
        update(ClassKind::powerSupply, supplies, {});
        std::set<std::string> mirrors;
        for (ClassKind kind : {ClassKind::thermal, ClassKind::powerSupply}) {
            for (const auto& [name, tracked] : classes_[kind]) {
                mirrors.insert(thermal::mirrorName(tracked.chip.name));
            }
        }
        update(ClassKind::hwmon, chips, mirrors);
        listings_ = {std::move(zones), std::move(supplies), std::move(chips)};
        if (!looked_ || counterFailures_ >= kFailuresToForget) {
            counters_ = thermal::findThrottleCounters(root_);
            counterFailures_ = 0;
            lastCount_.reset();
        }
        if (!looked_ && nothingToWatch()) {
            log_.line(std::string(kNothingToWatch));
        }
        looked_ = true;
    }

    void update(ClassKind kind, const Listing& entries, const std::set<std::string>& mirrors) {
        Chips& old = classes_[kind];
        Chips now;
        for (const Entry& entry : entries.value_or(std::vector<Entry>{})) {
            const auto found = old.find(entry.name);
            if (found != old.end() && found->second.chip.entry == entry &&
                !(found->second.chip.pending && !thermal::suspended(found->second.chip))) {
                now.insert(old.extract(found));
                continue;
            }
            TrackedChip tracked{thermal::discover(root_, kind, entry, mirrors, intervalMs_), {}};
            for (const Sensor& sensor : tracked.chip.sensors) {
                Tracked t;
                t.sensor = sensor;
                tracked.sensors.push_back(std::move(t));
            }
            now.emplace(entry.name, std::move(tracked));
        }
        old = std::move(now);
    }

    bool nothingToWatch() const {
        if (!counters_.empty()) {
            return false;
        }
        for (const auto& [kind, chips] : classes_) {
            for (const auto& [name, tracked] : chips) {
                if (tracked.chip.pending || !tracked.sensors.empty()) {
                    return false;
                }
            }
        }
        return true;
    }

    // Intel's counters of thermal throttling events (arch/x86/kernel/cpu/mce/therm_throt.c
    // counts each time the processor enters PROCHOT): a rise means it throttled for heat.
    bool throttledSinceLastSample() {
        if (counters_.empty()) {
            return false;
        }
        long sum = 0;
        for (const fs::path& counter : counters_) {
            const std::optional<long> count = sysfs::readLong(counter);
            if (!count) {
                ++counterFailures_;
                return false;
            }
            sum += *count;
        }
        counterFailures_ = 0;
        const bool rose = lastCount_ && sum > *lastCount_;
        lastCount_ = sum;
        return rose;
    }

    const fs::path root_;
    Log& log_;
    const long intervalMs_;
    const std::size_t samplesPerWindow_;
    std::map<ClassKind, Chips> classes_;
    std::array<Listing, 3> listings_;
    std::vector<fs::path> counters_;
    int counterFailures_ = 0;
    std::optional<long> lastCount_;
    PinnedWindow pinned_;
    bool looked_ = false;
    bool sampled_ = false;
    int level_ = 0;
};

SysfsThermalSource::SysfsThermalSource(std::string sysfsRoot, MainQueue& queue, Log& log,
                                       std::chrono::milliseconds interval)
    : sampler_(std::make_shared<Sampler>(fs::path(std::move(sysfsRoot)), log, interval)),
      queue_(queue),
      interval_(interval) {}

SysfsThermalSource::~SysfsThermalSource() = default;

int SysfsThermalSource::state() {
    return sampler_->level();
}

std::unique_ptr<Subscription> SysfsThermalSource::observe(std::function<void()> onChange) {
    sampler_->level();  // the first look, so the first tick compares against it
    // One timer tick per sample and nothing else; the tick shares the sampler and ends with the
    // returned handle.
    return queue_.every(interval_, [sampler = sampler_, onChange = std::move(onChange)] {
        if (sampler->sample() && onChange) {
            onChange();
        }
    });
}

}  // namespace roduvera
