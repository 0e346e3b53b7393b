#pragma once
// The stand-in's "stand-in.json" in the models folder: faults that the next runs of a mode
// show instead of their normal work, each for a given number of runs. See docs/companion.md.
#include <filesystem>
#include <optional>
#include <string>

namespace stt_companion {

struct Fault {
  std::optional<std::string> wait_for;  // create "<path>.waiting", then wait until <path> exists
  double stall_seconds = 0;             // sleep this long first
  std::optional<std::string> out;       // print this on standard output instead of the result
  unsigned long long repeat = 1;        // ... this many times
  std::optional<std::string> err;       // print this on standard error
  std::optional<int> exit_code;         // end with this code instead of the result
};

// Takes one run of `mode` ("transcribe" or "notes") from the plan in `models`: the fault of
// that run, or nothing when none is planned. The file is updated under an exclusive lock
// (runs counted down, spent entries removed, the file removed when empty), so runs that
// overlap each take their own. A plan that cannot be read is an error text.
std::optional<Fault> take_fault(const std::filesystem::path& models, const std::string& mode, std::string& error);

}  // namespace stt_companion
