#pragma once
// The program's start: build the generated context, take the single-instance lock,
// build the host and run the UI loop. `vorn` and `vorn-devshell` share it.

namespace vorn {

enum class HostKind {
  kDesktop,   // the GTK desktop when a display is there, else headless with browser pages
  kDevshell,  // headless, driven by JSON lines on standard input
};

// Runs the program and returns the exit code, which the caller returns from main. After a
// clean quit that saw every task and thread end, everything the program built is destroyed
// before it returns. A forced quit, or a clean one that left a task or thread running, ends
// the process itself with the loop's exit code instead (what still runs uses what a return
// would destroy).
int run_program(HostKind kind, int argc, char** argv);

}  // namespace vorn
