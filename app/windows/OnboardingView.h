#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;

namespace roduvera {

// The onboarding window's content: a welcome, then either "one quick step" (allow the helper
// in Login Items, then confirm) or "all set". The state is the view's own and lasts as long
// as the view.
class OnboardingView : public QWidget {
    Q_OBJECT
  public:
    struct State {
        bool enabled = false;   // the all-set face
        bool stillOff = false;  // the note that the helper is still off
    };

    // Calls isEnabled once, for the face to start on.
    OnboardingView(std::function<bool()> isEnabled, std::function<void()> openLoginItems,
                   std::function<void()> onClose, QWidget* parent = nullptr);

    const State& state() const { return state_; }
    // The last button, "Get Started" or "Skip for now": the window's default button.
    QPushButton* closeButton() const { return closeButton_; }

  signals:
    void redrawn();

  private:
    void check();
    void assign(bool State::*field, bool value);
    void redraw();
    QWidget* buildAllSet();
    QWidget* buildOneQuickStep();

    std::function<bool()> isEnabled_;
    std::function<void()> openLoginItems_;
    std::function<void()> onClose_;
    State state_;

    QWidget* allSet_ = nullptr;
    QWidget* oneQuickStep_ = nullptr;
    QLabel* stillOffNote_ = nullptr;
    QPushButton* closeButton_ = nullptr;
};

}  // namespace roduvera
