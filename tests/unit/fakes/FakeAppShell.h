/*
 * Counts or lists shell requests and writes each to the shared journal, so tests can check how
 * often and in what order they came.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Journal.h"
#include "Ui.h"

namespace roduvera::testing {

class FakeAppShell final : public AppShell {
  public:
    explicit FakeAppShell(Journal& j) : journal_(j) {}
    std::function<void()> onTerminate;  // the toolkit's will-terminate call
    int activations = 0;
    int terminations = 0;
    int aboutPanels = 0;
    std::vector<std::string> openedUrls;

    void activate() override {
        ++activations;
        journal_.add("shell.activate");
    }
    void terminate() override {
        ++terminations;
        journal_.add("shell.terminate");
        // Runs inside terminate, after the entry above, so whatever the clean-up journals follows
        // shell.terminate. Control then returns to the caller, since the process goes on.
        if (onTerminate)
            onTerminate();
    }
    void showAboutPanel() override {
        ++aboutPanels;
        journal_.add("shell.about");
    }
    void openUrl(const std::string& url) override {
        openedUrls.push_back(url);
        journal_.add("shell.open " + url);
    }

  private:
    Journal& journal_;
};

}  // namespace roduvera::testing
