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
    int regularPolicy = 0;
    int editMenus = 0;
    int aboutPanels = 0;
    std::vector<std::string> openedFolders;

    void activate() override {
        ++activations;
        journal_.add("shell.activate");
    }
    void terminate() override {
        ++terminations;
        journal_.add("shell.terminate");
        if (onTerminate)
            onTerminate();
    }
    void setRegularActivationPolicy() override {
        ++regularPolicy;
        journal_.add("shell.regular");
    }
    void installEditMenu() override {
        ++editMenus;
        journal_.add("shell.editMenu");
    }
    void showAboutPanel() override {
        ++aboutPanels;
        journal_.add("shell.about");
    }
    void openFolder(const std::string& path) override {
        openedFolders.push_back(path);
        journal_.add("shell.open " + path);
    }

  private:
    Journal& journal_;
};

}  // namespace roduvera::testing
