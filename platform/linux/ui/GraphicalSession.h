#pragma once

#include <QApplication>
#include <memory>

#include "Log.h"

namespace roduvera {

// The application's way onto the desktop: the QApplication, with its display opened. Where no
// display can be opened (an SSH shell without DISPLAY or WAYLAND_DISPLAY, or a display that is
// gone), Qt would print its own lines and abort; instead one log line says that roduvera needs
// a graphical session, and the process ends with status 1. Qt's other lines while the display
// is being opened are written as usual once it is.
class GraphicalSession {
  public:
    static std::unique_ptr<QApplication> open(int& argc, char** argv, Log& log);
};

}  // namespace roduvera
