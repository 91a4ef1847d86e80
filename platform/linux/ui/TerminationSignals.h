#pragma once

#include <QObject>

#include "UniqueFd.h"

class QSocketNotifier;

namespace roduvera {

// Turns SIGTERM, SIGINT and SIGHUP (logout, shutdown, Ctrl+C) into an orderly quit of the
// event loop, so the application's clean-up runs as it does for "Quit roduvera". One per
// process; the previous handlers come back when it goes.
class TerminationSignals final : public QObject {
  public:
    TerminationSignals();
    ~TerminationSignals() override;

  private:
    UniqueFd readEnd_;
    UniqueFd writeEnd_;  // the signal handler's
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace roduvera
