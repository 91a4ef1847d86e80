#pragma once

#include <functional>
#include <string>

#include "ControlBus.h"

namespace roduvera {

// Keep-awake as the command line reaches it: the same paths as the status menu's toggle.
class KeepAwakeSwitch {
  public:
    using Answer = ControlRequests::Answer;
    // Called on every change of on; sentence is the alert's text when a guard turned it off,
    // else empty.
    using Observer = std::function<void(bool on, const std::string& sentence)>;
    virtual ~KeepAwakeSwitch() = default;

    virtual bool isOn() const = 0;
    // The toggle's path while Off, answered when arming has finished or been refused; where
    // the menu would show a refusal alert, the answer carries its text instead.
    virtual void turnOn(Answer answer) = 0;
    // The toggle's path while On; while arming or recovery is under way it ends them Off. done
    // runs once keep-awake is off.
    virtual void turnOff(std::function<void()> done) = 0;
    virtual void observe(Observer observer) = 0;
};

}  // namespace roduvera
