#pragma once
// The program's start: build the generated context, take the single-instance lock,
// build the host and run the UI loop. `vorn` and `vorn-devshell` share it.

namespace vorn {

enum class HostKind {
  kDesktop,   // the GTK desktop when a display is there, else headless with browser pages
  kDevshell,  // headless, driven by JSON lines on standard input
};

// Never returns to a caller that wants to go on: the result is the process's exit code.
int run_program(HostKind kind, int argc, char** argv);

}  // namespace vorn
