/*
 * Records what the preparing window was told to show, both as calls in order and as state in a
 * real PreparingModel. The three show methods set the model's flags and then pass through
 * present(), which marks the window visible and writes the call to the list and the journal.
 * close() hides the window but leaves the model alone, so face() still gives the last state shown.
 */
#pragma once

#include <string>
#include <vector>

#include "Journal.h"
#include "PreparingModel.h"
#include "Windows.h"

namespace roduvera::testing {

class FakePreparingWindow final : public PreparingWindowPort {
  public:
    explicit FakePreparingWindow(Journal& j) : journal_(j) {}
    enum class Face { Waiting, Failed, NeedsMove };
    PreparingModel preparing;
    bool visible = false;
    std::vector<std::string> calls;

    PreparingModel& model() override { return preparing; }
    void showPreparing() override {
        preparing.setFailed(false);
        preparing.setNeedsMove(false);
        present("showPreparing");
    }
    void showFailed() override {
        preparing.setNeedsMove(false);
        preparing.setFailed(true);
        present("showFailed");
    }
    void showFailedNeedsMove(bool onDiskImage) override {
        preparing.setFailed(true);
        preparing.setNeedsMove(true);
        preparing.setOnDiskImage(onDiskImage);
        present(onDiskImage ? "showFailedNeedsMove(diskImage)" : "showFailedNeedsMove");
    }
    void close() override {
        visible = false;
        calls.push_back("close");
        journal_.add("preparing.close");
    }
    Face face() const {
        // Tested before failed(), because showFailedNeedsMove() sets both flags and would
        // otherwise read as Failed.
        if (preparing.needsMove())
            return Face::NeedsMove;
        return preparing.failed() ? Face::Failed : Face::Waiting;
    }

  private:
    void present(const std::string& what) {
        visible = true;
        calls.push_back(what);
        journal_.add("preparing." + what);
    }
    Journal& journal_;
};

}  // namespace roduvera::testing
