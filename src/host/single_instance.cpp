/*
 * Keeps one primary process per identifier and passes later launches to it. acquire tries for an
 * exclusive lock on a file; the winner keeps the descriptor in its instance and can then call
 * listen, which binds a Unix socket beside the lock file and starts a thread that hands incoming
 * launches to the handler. A process that finds the lock taken sends its arguments and working
 * directory to that socket as JSON and gets an instance without the lock.
 */
#include "src/host/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/core/error.h"
#include "src/core/json.h"

namespace vorn::host {

std::string runtime_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return dir;
  std::string fallback = fmt::format("/tmp/vorn-runtime-{}", getuid());
  mkdir(fallback.c_str(), 0700);
  return fallback;
}

namespace {

bool fill_address(sockaddr_un& address, const std::string& path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: where sun_path has 108 bytes, a path of 107 characters is
  // accepted and one of 108 is not.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A write may take only part of the text, so the rest is sent in further rounds. An error ends it
// silently.
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd) {
  std::string dir = runtime_dir();
  std::string lock_path = fmt::format("{}/{}.lock", dir, identifier);
  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  instance->socket_path_ = fmt::format("{}/{}.sock", dir, identifier);

  // The kernel drops the lock when the descriptor is closed, also when the process dies, so a
  // leftover lock file blocks nobody. O_CLOEXEC keeps a program started from here from inheriting
  // the descriptor and holding the lock on.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open single-instance lock {}: {}", lock_path, errno_message(errno)));
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    instance->lock_fd_ = fd;
    return instance;
  }
  ::close(fd);

  // Another process runs: hand the launch over. A process that holds the lock but does
  // not listen yet (still starting) misses the message; the launch still ends.
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  if (sock >= 0 && fill_address(address, instance->socket_path_) &&
      ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // The message has no length or end mark; closing the socket below is what tells the reader it
    // is complete.
    write_all(sock, json::to_compact(json::Value{{"args", args}, {"cwd", cwd}}));
  }
  if (sock >= 0) ::close(sock);
  return instance;
}

Status SingleInstance::listen(Handler handler) {
  // Only the lock holder may go on, because the next step removes the socket file. Without that
  // removal a file left by a crashed run would make bind fail.
  if (!primary()) return fail("not the primary instance");
  ::unlink(socket_path_.c_str());
  socket_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address;
  if (socket_fd_ < 0 || !fill_address(address, socket_path_))
    return fail(fmt::format("single-instance socket {}: {}", socket_path_, errno_message(errno)));
  if (::bind(socket_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket_fd_, 4) != 0)
    return fail(fmt::format("single-instance socket {}: {}", socket_path_, errno_message(errno)));
  ::chmod(socket_path_.c_str(), 0600);
  int listening = socket_fd_;
  // The handler runs on this thread, one launch after another, so work for the UI thread has to be
  // posted there.
  listener_ = std::thread([listening, handler = std::move(handler)] {
    for (;;) {
      int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;  // the socket was shut down
      }
      // Collects until the sender closes or 1 MiB is reached. The size is tested before each read,
      // so the text can pass the limit by up to 4095 bytes.
      std::string text;
      char buffer[4096];
      ssize_t n;
      while (text.size() < (1 << 20) && (n = ::read(client, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
      ::close(client);
      // Parsing without exceptions matters here, as one leaving the thread would end the process;
      // bad text gives a discarded value and is skipped.
      auto message = nlohmann::json::parse(text, nullptr, false);
      if (message.is_discarded() || !message.is_object()) continue;
      std::vector<std::string> args;
      if (message.contains("args") && message["args"].is_array())
        for (auto& a : message["args"])
          if (a.is_string()) args.push_back(a.get<std::string>());
      std::string cwd = message.contains("cwd") && message["cwd"].is_string() ? message["cwd"].get<std::string>() : "";
      handler(std::move(args), std::move(cwd));
    }
  });
  return ok();
}

// Shutting the socket down makes the waiting accept4 fail, which ends the thread so that the join
// can return. The lock goes last: released earlier, a new primary could bind its socket and then
// have that file unlinked here.
SingleInstance::~SingleInstance() {
  if (socket_fd_ >= 0) {
    ::shutdown(socket_fd_, SHUT_RDWR);
    ::close(socket_fd_);
    if (listener_.joinable()) listener_.join();
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace vorn::host
