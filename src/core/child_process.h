#pragma once
// Runs a helper program as a child process: started without a shell from an argument
// vector, standard input from /dev/null, standard output and standard error captured
// through pipes and read at the same time (so neither pipe can fill up and
// stall the child), the child's end awaited without holding a thread. The run ends with the
// child: what the child wrote is read to the last byte, but a process it left behind that
// still holds one of the pipes is not waited for.
//
// The child is bound to the program: the kernel kills it (SIGKILL) when the thread that
// started it ends, which a killed program's threads all do; a child whose starter ended
// before the binding took hold ends at once. Start it from a thread that lives as long as
// the run (the runtime's workers, a blocking worker waiting in run_child_blocking).
//
// The child is bound to the wait: when the awaiting coroutine is cancelled (for example by
// a time limit) or its frame is destroyed, the child is killed (SIGKILL) and reaped before
// the coroutine's unwinding goes on. Any executor; the pipes and the child's exit are
// watched on a strand of their own.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/result.h"

namespace vorn {

namespace asio = boost::asio;

struct ChildOutput {
  bool exited_normally = false;  // false when a signal ended the child
  int exit_code = -1;            // the exit status when exited_normally
  int signal = 0;                // the signal that ended the child when not exited_normally
  std::string out;               // every byte of standard output
  std::string err;               // every byte of standard error

  bool success() const { return exited_normally && exit_code == 0; }
};

struct ChildError {
  enum class Kind {
    kSpawn,        // the program could not be started; `message` is the system's message
    kOutputLimit,  // a stream passed the byte limit; the child was killed
    kWait,         // the child's end could not be watched; `message` is the system's message
  };
  Kind kind;
  std::string message;
};

using ChildResult = Expected<ChildOutput, ChildError>;

// Starts `program` with `args` (argv[1..]), inheriting the working folder and environment,
// and collects its output. A stream that passes `output_limit` bytes kills the child and
// fails with kOutputLimit.
// The arguments are taken by value: the returned awaitable may start after the caller's
// temporaries are gone.
asio::awaitable<ChildResult> run_child(std::filesystem::path program, std::vector<std::string> args,
                                       std::size_t output_limit);

// The same for a caller that may block, with a time limit of real time: nothing when
// `limit` passed first (the child is then killed and reaped). Runs an event loop of its own
// on the calling thread until the run ended; call it on a blocking worker.
[[nodiscard]] std::optional<ChildResult> run_child_blocking(std::filesystem::path program,
                                                            std::vector<std::string> args, std::size_t output_limit,
                                                            std::chrono::milliseconds limit);

}  // namespace vorn
