#pragma once

// The tray application: everything roduvera does when started without a command, until it
// quits; returns the process's exit status. It is built as a module of its own
// (build::kApplicationModule) that the program loads only to run it, so that the command line's
// client starts without the graphical toolkit and what it brings along.
extern "C" __attribute__((visibility("default"))) int roduvera_run_application(int argc,
                                                                               char** argv);
