#pragma once
// One running process per user and identifier. The first process holds an exclusive
// lock on "<runtime dir>/<identifier>.lock" and listens on a Unix socket beside it; a
// later launch finds the lock taken, hands its arguments and working folder over
// through the socket and ends. The runtime dir is $XDG_RUNTIME_DIR (else a private
// folder under /tmp), so tests with their own runtime folder never meet.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/core/result.h"

namespace vorn::host {

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Takes the lock, or, when another process holds it, delivers `args` and `cwd` to that
  // process and answers a non-primary instance. Fails when the runtime folder is unusable.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                         const std::vector<std::string>& args, const std::string& cwd);
  ~SingleInstance();

  bool primary() const { return lock_fd_ >= 0; }
  // Primary only: starts listening; `handler` runs on the listening thread for every
  // later launch (post it to the UI thread).
  Status listen(Handler handler);

 private:
  SingleInstance() = default;
  int lock_fd_ = -1;
  int socket_fd_ = -1;
  std::string socket_path_;
  std::thread listener_;
};

std::string runtime_dir();

}  // namespace vorn::host
