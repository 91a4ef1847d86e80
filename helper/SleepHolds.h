// The sleep prohibition as the helper's clients share it. Each client holds a share of its own:
// a descriptor of a block inhibitor taken from the InhibitorSource. An inhibitor lasts until the
// last descriptor of it is closed, so the machine stays awake while any share is held, and a
// client giving its share back, or going away, closes only its own descriptor: no count decides
// whether the machine may sleep.
//
// Shares that ask while an inhibitor is being taken wait for that one request to the source;
// each of them then gets a descriptor of its own for the inhibitor it brings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Lifetime.h"
#include "UniqueFd.h"

namespace roduvera::helper {

class InhibitorSource {
  public:
    // 0 with the inhibitor's descriptor; 1 refused; -1 the source could not be asked.
    using Taken = std::function<void(int32_t status, UniqueFd inhibitor)>;
    virtual ~InhibitorSource() = default;
    // Answers once, later or before returning, unless the source is destroyed first.
    virtual void take(Taken taken) = 0;
};

class SleepHolds {
  public:
    class Share;
    using Done = std::function<void(int32_t status)>;

    // allowed runs each time sleep is allowed again: when a share's allow, or the end of a share
    // that held an inhibitor, leaves no share holding one.
    SleepHolds(InhibitorSource& source, std::function<void()> allowed);
    SleepHolds(const SleepHolds&) = delete;
    SleepHolds& operator=(const SleepHolds&) = delete;
    ~SleepHolds();

    // A share for one more client, holding nothing yet. It must not outlive this object.
    std::unique_ptr<Share> newShare();
    // How many shares hold an inhibitor now.
    std::size_t held() const { return held_; }

  private:
    using Waiter = std::function<void(int32_t status, UniqueFd inhibitor)>;
    struct Taking {
        std::vector<Waiter> waiters;
    };

    void take(Waiter waiter);
    void released(bool held, bool allowing);

    InhibitorSource& source_;
    std::function<void()> allowed_;
    std::shared_ptr<Taking> taking_;  // the request to the source in flight, if any
    std::size_t held_ = 0;
    Lifetime lifetime_;
};

class SleepHolds::Share {
  public:
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes an inhibitor and holds it as this share, in place of the one held before, which is
    // let go only once the new one is held. Answers 0 also when this share's allow came while
    // the inhibitor was being taken: that came later and stands, and the new inhibitor is let
    // go. A refusal or a failure keeps what was held.
    void prohibit(Done done);
    // Lets this share's inhibitor go, and answers 0.
    void allow(Done done);
    bool holds() const { return inhibitor_.valid(); }

  private:
    friend class SleepHolds;
    explicit Share(SleepHolds& holds) : holds_(holds) {}
    void release(bool allowing);

    SleepHolds& holds_;
    UniqueFd inhibitor_;
    uint64_t allows_ = 0;  // counts this share's allows, so a late inhibitor can be told apart
    Lifetime lifetime_;
};

}  // namespace roduvera::helper
