#include "QtStatusBar.h"

#include "QtStatusItem.h"
#include "QtStatusMenu.h"

namespace roduvera {

std::unique_ptr<StatusItem> QtStatusBar::createStatusItem() {
    return std::make_unique<QtStatusItem>(log_);
}

std::unique_ptr<StatusMenu> QtStatusBar::createMenu() {
    return std::make_unique<QtStatusMenu>();
}

}  // namespace roduvera
