#include "QtStatusBar.h"

#include "QtStatusItem.h"

namespace roduvera {

std::unique_ptr<StatusItem> QtStatusBar::createStatusItem() {
    return std::make_unique<QtStatusItem>(log_);
}

}  // namespace roduvera
