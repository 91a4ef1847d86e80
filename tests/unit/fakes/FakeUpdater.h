/*
 * Counts and journals update checks without carrying one out, so tests can see when a check was
 * requested.
 */
#pragma once

#include "Journal.h"
#include "Ui.h"

namespace roduvera::testing {

class FakeUpdater final : public Updater {
  public:
    explicit FakeUpdater(Journal& j) : journal_(j) {}
    int checks = 0;
    void checkForUpdates() override {
        ++checks;
        journal_.add("updater.check");
    }

  private:
    Journal& journal_;
};

}  // namespace roduvera::testing
