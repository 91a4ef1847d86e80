#include "ThermalGuard.h"

#include <string>

namespace roduvera {

namespace {
constexpr int kSerious = 2;
constexpr int kCritical = 3;
}  // namespace

ThermalGuard::ThermalGuard(ThermalSource& source, Log& log) : source_(source), log_(log) {}

void ThermalGuard::start() {
    obs_ = source_.observe(lifetime_.guard([this] { evaluate(); }));
    evaluate();
}

void ThermalGuard::stop() {
    obs_.reset();
}

void ThermalGuard::reevaluate() {
    evaluate();
}

void ThermalGuard::evaluate() {
    const int state = source_.state();
    if (state != kSerious && state != kCritical) {
        return;
    }
    // The state is read again for the line, so it names the state at the moment of logging.
    log_.line("[roduvera] thermal " + std::to_string(source_.state()) + " -> auto-disarm");
    if (onOverheat) {
        onOverheat();
    }
}

}  // namespace roduvera
