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

    // Reads the registration again and shows it.
    void refresh();

  private:
    BackgroundRegistration& registration_;
    ToggleSwitch* switch_;
};

}  // namespace roduvera
