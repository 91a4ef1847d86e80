#pragma once

#include <QAbstractButton>

namespace roduvera {

// An on/off switch, drawn as a sliding knob. `switched` reports every change of its state,
// whatever made it: the pointer, the Space key, an assistive technology's Press or Toggle
// action (Toggle flips it without a click). `setOn` shows a state that comes from elsewhere
// and reports nothing, so a view can redraw from its model without writing back to it.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    explicit ToggleSwitch(const QString& accessibleName, QWidget* parent = nullptr);

    void setOn(bool on);

    QSize sizeHint() const override;

  signals:
    void switched(bool on);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace roduvera
