#pragma once
// What the speech and notes libraries print while they work. The system shows a failed
// run's whole standard error to the user, so their chatter (configuration dumps, warnings)
// must not reach it: while a library step runs, standard error goes to a memory file, and
// a failure quotes what the library said after our own message.
//
// Some checks inside the speech library end the process with exit(-1), and an uncaught
// fault there would abort it; the step's name is kept so that such an end still leaves a
// sentence on the real standard error (an exit handler and a signal handler print it).
// The program is single-threaded where it calls these; nothing here is thread-safe.
#include <string>
#include <string_view>

namespace morva {

class LibraryStep {
 public:
  // `what` says what the library is doing ("loading the speech models"); with `quiet`
  // false (debug runs) its output is left on standard error.
  LibraryStep(const std::string& what, bool quiet = true);
  ~LibraryStep();
  LibraryStep(const LibraryStep&) = delete;
  LibraryStep& operator=(const LibraryStep&) = delete;

  // The library's output so far, trimmed to its last lines.
  std::string output() const;
  // "{message}" followed by " (the library said: {output})" when it said anything.
  std::string explain(std::string_view message) const;
};

// Installs the exit and signal handlers that name the running step. Call once at start.
void install_step_guard();

// Prints the running step's sentence if the process ends inside one (the exit handlers).
void on_exit();

// Writes `message` and a line break to the real standard error.
void report(std::string_view message);

}  // namespace morva
