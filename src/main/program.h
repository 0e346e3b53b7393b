#pragma once
// The program's start: build the generated context, take the single-instance lock,
// build the host and run the UI loop. `vorn` and `vorn-devshell` share it.

namespace vorn {

enum class HostKind {
  kDesktop,   // the GTK desktop when a display is there, else headless with browser pages
  kDevshell,  // headless, driven by JSON lines on standard input
};

// Runs the program. Before the UI loop starts (`--version`, a later launch that handed its
// arguments on, a failed start) it returns the exit code, which the caller returns from
// main; once the loop has run, it ends the process itself with the loop's exit code and
// does not return.
int run_program(HostKind kind, int argc, char** argv);

}  // namespace vorn
