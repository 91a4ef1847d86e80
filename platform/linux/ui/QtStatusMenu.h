#pragma once

#include <QMenu>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QtMenuItem.h"
#include "Ui.h"

namespace roduvera {

// The status menu over a QMenu. Key equivalents become Ctrl shortcuts, shown in the menu.
class QtStatusMenu final : public StatusMenu {
  public:
    QtStatusMenu();
    ~QtStatusMenu() override;

    MenuItem* addItem(const std::string& title, const std::string& keyEquivalent,
                      std::function<void()> action) override;
    void addSeparator() override;
    void setOnWillOpen(std::function<void()> handler) override;

    QMenu* menu() const { return menu_.get(); }

  private:
    std::unique_ptr<QMenu> menu_;
    std::vector<std::unique_ptr<QtMenuItem>> items_;
    std::function<void()> onWillOpen_;
};

}  // namespace roduvera
