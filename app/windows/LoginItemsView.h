#pragma once

#include <QWidget>

#include "Windows.h"

namespace roduvera {

class ToggleSwitch;

// The Login Items window's content: the section "Allow in the Background" with roduvera and
// the switch of its background registration.
class LoginItemsView : public QWidget {
    Q_OBJECT
  public:
    explicit LoginItemsView(BackgroundRegistration& registration, QWidget* parent = nullptr);

    ToggleSwitch* roduveraSwitch() const { return switch_; }

    // Shows the registration as it was read last, unless a change of the switch is still
    // under way.
    void refresh();
    // Asks for the registration afresh and shows it once it is in.
    void reread();

  private:
    BackgroundRegistration& registration_;
    ToggleSwitch* switch_;
    bool changing_ = false;  // a change asked with the switch has not been answered yet
};

}  // namespace roduvera
