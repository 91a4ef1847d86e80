#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace roduvera {

// A modal alert: message, informative text and the buttons in the order they are added. With
// no buttons the alert has the single default button "OK".
struct AlertSpec {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
};

inline constexpr int kAlertFirstButtonReturn = 1000;

class Alerts {
  public:
    virtual ~Alerts() = default;
    // Blocks until the user answers: 1000 for the first button, 1001 for the second, ...; any
    // other way of ending the alert (closing it, Escape without "Cancel") gives -1.
    virtual int runModal(const AlertSpec& alert) = 0;
};

// The application object. It has no activation policy and no edit menu to set up: a Linux
// desktop has no menu-bar-only mode (the windows are ordinary ones already), and Qt's text
// fields carry Cut, Copy, Paste and Select All themselves.
class AppShell {
  public:
    virtual ~AppShell() = default;
    // Brings the application to the front, ignoring other applications.
    virtual void activate() = 0;
    // Orderly termination: the will-terminate clean-up runs, then the process exits with 0.
    virtual void terminate() = 0;
    virtual void showAboutPanel() = 0;
    // Opens a web page or a folder in the desktop's own application for it.
    virtual void openUrl(const std::string& url) = 0;
};

// The software updater, started with the application.
class Updater {
  public:
    virtual ~Updater() = default;
    virtual void checkForUpdates() = 0;
};

enum class StatusIcon {
    Template,  // the desktop's own look for a symbolic icon where it has one: Off
    Coloured,  // painted in sRGB (90, 170, 255): On
    None,      // image cleared
};

class MenuItem {
  public:
    virtual ~MenuItem() = default;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setChecked(bool checked) = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void setHidden(bool hidden) = 0;
};

class StatusMenu {
  public:
    virtual ~StatusMenu() = default;
    // Adds an item; a null action means the item has none. The menu owns the item.
    virtual MenuItem* addItem(const std::string& title, const std::string& keyEquivalent,
                              std::function<void()> action) = 0;
    virtual void addSeparator() = 0;
    // Called each time the menu is about to open.
    virtual void setOnWillOpen(std::function<void()> handler) = 0;
};

// The application's item in the desktop's tray and the menu it opens. The item shows itself
// with its first icon.
class StatusItem {
  public:
    virtual ~StatusItem() = default;
    virtual void setIcon(StatusIcon icon) = 0;
    // The text shown when the pointer rests on the item: the status sentence.
    virtual void setToolTip(const std::string& text) = 0;
    // The item's menu, empty at first; it lives as long as the item.
    virtual StatusMenu& menu() = 0;
};

class StatusBar {
  public:
    virtual ~StatusBar() = default;
    virtual std::unique_ptr<StatusItem> createStatusItem() = 0;
};

}  // namespace roduvera
