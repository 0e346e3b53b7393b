#pragma once
// Start-up builds the application context on a short-lived thread of its own with an
// 8 MiB stack, not on the starting thread's stack, and waits for it.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "config/app_context.h"
#include "src/core/result.h"

namespace vorn {

inline constexpr std::size_t kConfigThreadStackBytes = 8 * 1024 * 1024;  // 8,388,608

struct ConfigThreadError {
  enum class Kind {
    kThreadNotCreated,  // message "unable to create thread with 8MiB stack"; failure exit status
    kBuilderFailed,     // the builder failed or threw; one line on standard error, exit code 101
  };
  Kind kind;
  std::string message;  // the one line to write to standard error

  // The exit code `run` ends the process with: 1 or 101.
  int exit_code() const { return kind == Kind::kBuilderFailed ? 101 : 1; }
};

template <typename T>
using ConfigThreadResult = Expected<T, ConfigThreadError>;

// Runs `work` on a new joinable thread with a stack of `stack_bytes` and waits for it to
// end. An exception escaping `work` becomes BuilderFailed ("the generated application
// context failed during creation: WHAT"); a thread that cannot be created gives
// ThreadNotCreated. `stack_bytes` is a parameter for tests only.
ConfigThreadResult<void> run_on_config_thread(const std::function<void()>& work,
                                              std::size_t stack_bytes = kConfigThreadStackBytes);

// `build_app_context(assets)` on the configuration thread; a failed build is BuilderFailed
// with its reason. Called by `run` once per process, on the main thread:
//   auto context = build_app_context_on_config_thread(std::move(assets));
//   if (!context) { std::fprintf(stderr, "%s\n", context.error().message.c_str());
//                   std::exit(context.error().exit_code()); }
ConfigThreadResult<std::shared_ptr<const AppContext>> build_app_context_on_config_thread(
    std::shared_ptr<const AssetTable> assets);

}  // namespace vorn
