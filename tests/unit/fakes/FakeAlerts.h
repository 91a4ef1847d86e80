/*
 * Stands in for modal alerts: records each one, also in the journal, lets a callback act while it
 * is up, then returns a queued answer.
 */
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Journal.h"
#include "Ui.h"

namespace roduvera::testing {

// Answers alerts as a user would; unless told otherwise the user presses Return.
class FakeAlerts final : public Alerts {
  public:
    explicit FakeAlerts(Journal& j) : journal_(j) {}
    std::vector<AlertSpec> shown;
    std::deque<int> answers;
    std::function<void(const AlertSpec&)> onShow;

    int runModal(const AlertSpec& alert) override {
        shown.push_back(alert);
        journal_.add("alert " + alert.message);
        // Runs before the answer is taken, so the callback can still queue one for this alert.
        if (onShow)
            onShow(alert);
        if (answers.empty())
            return kAlertFirstButtonReturn;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }

  private:
    Journal& journal_;
};

}  // namespace roduvera::testing
