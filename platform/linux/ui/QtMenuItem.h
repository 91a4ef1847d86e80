#pragma once

#include <QAction>
#include <functional>
#include <string>

#include "Ui.h"

namespace roduvera {

// One menu entry over a QAction. A check mark is only ever set by the application: clicking
// the item runs its action and leaves the mark as the application last set it.
class QtMenuItem final : public MenuItem {
  public:
    QtMenuItem(QAction* action, std::function<void()> onChosen);
    ~QtMenuItem() override;

    void setTitle(const std::string& title) override;
    void setChecked(bool checked) override;
    void setEnabled(bool enabled) override;
    void setHidden(bool hidden) override;

    QAction* action() const { return action_; }

    // Set on the actions that only show text (the status line), for the fallback window.
    static constexpr const char* kInformationalProperty = "roduveraInformational";

  private:
    QAction* action_;
    bool checked_ = false;
};

}  // namespace roduvera
