// The windows as the application core drives them, and the registration the Login Items
// window switches.
#pragma once

#include <functional>

#include "PreparingModel.h"

namespace roduvera {

class SettingsWindowPort {
  public:
    virtual ~SettingsWindowPort() = default;
    virtual void show() = 0;
    // Takes the window off the screen; nothing when it is not shown.
    virtual void close() = 0;
};

class OnboardingWindowPort {
  public:
    virtual ~OnboardingWindowPort() = default;
    virtual void show(std::function<bool()> isEnabled, std::function<void()> openLoginItems) = 0;
};

class PreparingWindowPort {
  public:
    virtual ~PreparingWindowPort() = default;
    virtual PreparingModel& model() = 0;
    virtual void showPreparing() = 0;
    virtual void showFailed() = 0;
    virtual void showFailedNeedsMove(bool onDiskImage = false) = 0;
    virtual void close() = 0;
};

// The window standing in for the system's Login Items pane.
class LoginItemsWindowPort {
  public:
    virtual ~LoginItemsWindowPort() = default;
    virtual void show() = 0;
    // Returns once the window is off the screen, at once when it is not shown. Events go on
    // meanwhile, as under a modal alert.
    virtual void waitUntilClosed() = 0;
};

// The helper's background registration as the Login Items window's switch sees it. The system
// is asked asynchronously; isOn() tells what it said last.
class BackgroundRegistration {
  public:
    virtual ~BackgroundRegistration() = default;
    virtual bool isOn() = 0;
    // Asks the system afresh; done runs once isOn() tells its answer.
    virtual void refresh(std::function<void()> done) = 0;
    // Registers (on) or unregisters (off): a step the user takes, so the desktop may ask for an
    // administrator's password meanwhile. done runs once the system has answered and isOn()
    // tells what the registration is now.
    virtual void setOn(bool on, std::function<void()> done) = 0;
};

}  // namespace roduvera
