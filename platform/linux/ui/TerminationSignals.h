#pragma once

#include <QObject>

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
    int fds_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace roduvera
