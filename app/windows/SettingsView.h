#pragma once

#include <QWidget>
#include <memory>

#include "DefaultsStore.h"

class QLabel;

namespace roduvera {

class Stepper;
class Subscription;
class ToggleSwitch;

// The settings form: five controls bound both ways to the user-defaults domain. A change is
// written at once; the form redraws from the domain after every change, wherever it was made.
class SettingsView : public QWidget {
    Q_OBJECT
  public:
    explicit SettingsView(DefaultsStore& defaults, QWidget* parent = nullptr);
    ~SettingsView() override;

    ToggleSwitch* screenOffSwitch() const { return screenOff_; }
    ToggleSwitch* allowOnBatterySwitch() const { return allowOnBattery_; }
    Stepper* floorStepper() const { return floor_; }
    QLabel* floorLabel() const { return floorLabel_; }
    QWidget* floorRow() const { return floorRow_; }
    QWidget* warningRow() const { return warningRow_; }
    ToggleSwitch* keepOpenSwitch() const { return keepOpen_; }
    ToggleSwitch* screenOnOpenSwitch() const { return screenOnOpen_; }
    QWidget* screenOnOpenRow() const { return screenOnOpenRow_; }
    QWidget* screenOnOpenNote() const { return screenOnOpenNote_; }

    void redraw();

  private:
    QWidget* buildForm();
    ToggleSwitch* bindSwitch(const QString& title, const std::string& key, QWidget** row);

    DefaultsStore& defaults_;
    std::unique_ptr<Subscription> observation_;

    ToggleSwitch* screenOff_ = nullptr;
    ToggleSwitch* allowOnBattery_ = nullptr;
    Stepper* floor_ = nullptr;
    QLabel* floorLabel_ = nullptr;
    QWidget* floorRow_ = nullptr;
    QWidget* warningRow_ = nullptr;
    ToggleSwitch* keepOpen_ = nullptr;
    ToggleSwitch* screenOnOpen_ = nullptr;
    QWidget* screenOnOpenRow_ = nullptr;
    QWidget* screenOnOpenNote_ = nullptr;
};

}  // namespace roduvera
