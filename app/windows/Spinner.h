#pragma once

#include <QBasicTimer>
#include <QWidget>

namespace roduvera {

// An indeterminate progress indicator: twelve spokes turning while the widget is visible.
class Spinner : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(int diameter, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {diameter_, diameter_}; }
    bool isSpinning() const { return timer_.isActive(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

  private:
    int diameter_;
    int phase_ = 0;
    QBasicTimer timer_;
};

}  // namespace roduvera
