#pragma once

#include <QWidget>

class QToolButton;

namespace roduvera {

// A pair of up/down arrows that move an integer between two bounds in fixed steps. A value
// off the step grid moves to the nearest grid value in the direction of the step; a value
// outside the bounds moves to the nearer bound, and cannot move further away.
class Stepper : public QWidget {
    Q_OBJECT
  public:
    Stepper(int minimum, int maximum, int step, const QString& accessibleName,
            QWidget* parent = nullptr);

    long long value() const { return value_; }
    // Shows a value without reporting it.
    void setValue(long long value);

    void stepUp();
    void stepDown();

    QToolButton* upButton() const { return up_; }
    QToolButton* downButton() const { return down_; }

  signals:
    // A value chosen by the user.
    void stepped(long long value);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void refreshArrows();

    int minimum_;
    int maximum_;
    int step_;
    long long value_;
    QToolButton* up_;
    QToolButton* down_;
};

}  // namespace roduvera
