#pragma once

#include <QAbstractButton>

namespace roduvera {

// An on/off switch, drawn as a sliding knob. Checkable; `clicked(bool)` reports the user's
// changes, `setChecked` only redraws.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ToggleSwitch(const QString& accessibleName, QWidget* parent = nullptr);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace roduvera
