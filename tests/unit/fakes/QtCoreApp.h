// The one QCoreApplication of a test program that needs Qt's event loop but no display.
#pragma once

#include <QCoreApplication>

namespace roduvera::testing {

// Made on first use and kept for the program's life, as Qt wants it.
inline QCoreApplication& qtCoreApp(const char* programName) {
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(programName), nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return *instance;
}

}  // namespace roduvera::testing
