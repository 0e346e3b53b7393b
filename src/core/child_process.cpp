#include "src/core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "src/core/clock.h"
#include "src/core/error.h"
#include "src/core/fd.h"
#include "src/core/run_on.h"
#include "src/core/timeout.h"

extern char** environ;

namespace vorn {

namespace {

namespace fs = std::filesystem;
using asio::posix::stream_descriptor;

// Both ends of a pipe, kept at 3 or above so that dup2 onto 0, 1 and 2 in the child never
// meets one of them (a process started without standard streams hands out 0..2 first).
struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_message(errno));
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(errno_message(errno));
    end.reset(moved);
  }
  return Pipe{std::move(ends[0]), std::move(ends[1])};
}

// The started child. Until it has been reaped, destroying it kills and reaps it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    (void)reap();
  }
  pid_t pid() const { return pid_; }
  void kill() { ::kill(pid_, SIGKILL); }
  // Waits for the (ended) child and gives its raw wait status, or the errno of a wait that
  // failed: a status it never got must not read as a clean exit.
  Expected<int, int> reap() {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (got != pid_) return std::unexpected(errno);
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// In the forked child, before the exec: only calls that are safe after a fork of a
// threaded process. Reports a failure as the errno on `report` and ends.
[[noreturn]] void become_child(const char* path, char* const* argv, pid_t parent, int out, int err, int report) {
  int error = 0;
  // The kernel ends the child when the thread that started it goes, so a program that is
  // killed takes its companion with it; a parent that went before this line is seen here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  // No blocked signals and SIGPIPE at its default, whatever this process's threads block or
  // ignore.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    error = errno;
  } else {
    ::execve(path, argv, environ);
    error = errno;
  }
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// vfork: this thread waits until the child's exec, so the copies of this process's
// descriptors the child holds meanwhile (other runs' pipes among them) go as soon as they
// would with posix_spawn. A frame of its own that holds only what the child reads.
[[gnu::noinline]] pid_t start_child(const char* path, char* const* argv, int out, int err, int report) {
  pid_t parent = ::getpid();
  pid_t pid = ::vfork();
  if (pid == 0) become_child(path, argv, parent, out, err, report);
  return pid;
}

Result<pid_t> spawn(const fs::path& program, const std::vector<std::string>& args, const Pipe& out, const Pipe& err) {
  // Everything the child needs is made before the fork: it may not allocate.
  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Closed by the exec: the read sees the end with nothing in it when the program started.
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  pid_t pid = start_child(path.c_str(), argv.data(), out.write.get(), err.write.get(), report->write.get());
  if (pid < 0) return std::unexpected(errno_message(errno));
  report->write.reset();
  int error = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;
  (void)Child(pid).reap();
  return std::unexpected(errno_message(error));
}

// Reads the pipe to its end into `into`. Past `limit` bytes the child is killed and the
// read stops with `whole` false. Cancellation ends the read with an exception.
asio::awaitable<void> drain(stream_descriptor& pipe, std::string& into, std::size_t limit, Child& child, bool& whole) {
  std::array<char, 65536> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      if (into.size() + n > limit) {
        child.kill();
        whole = false;
        co_return;
      }
      into.append(buffer.data(), n);
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;  // end of file (or a broken pipe: nothing more will come)
  }
}

// Takes what the pipe holds now, without waiting for more: once the child has ended, all
// it wrote is there. Past `limit` bytes it stops with `whole` false.
void take_rest(stream_descriptor& pipe, std::string& into, std::size_t limit, bool& whole) {
  boost::system::error_code ec;
  pipe.non_blocking(true, ec);
  std::array<char, 65536> buffer;
  while (whole && !ec) {
    std::size_t n = pipe.read_some(asio::buffer(buffer), ec);
    if (into.size() + n > limit) {
      whole = false;
      return;
    }
    into.append(buffer.data(), n);
  }
}

// Whether the child of `pidfd` has ended, asked of the kernel now. A failed question counts
// as ended: the reap that follows then waits for the end itself.
bool has_ended(int pidfd) {
  struct pollfd ready = {pidfd, POLLIN, 0};
  int n;
  while ((n = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {
  }
  return n != 0;
}

// Waits until the child has ended. The reactor's report that the descriptor is ready is
// only a hint: with many runs at once on a loaded machine one comes now and then while the
// child still runs. Each is checked before the run believes it; a run that took its child
// for ended too soon would take the rest of the output before the child wrote it, and
// then block its thread in the reap.
asio::awaitable<void> wait_exit(stream_descriptor& pidfd) {
  for (;;) {
    auto [ec] = co_await pidfd.async_wait(stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec || has_ended(pidfd.native_handle())) co_return;
  }
}

asio::awaitable<ChildResult> run_on_strand(fs::path program, std::vector<std::string> args, std::size_t limit) {
  auto out_pipe = make_pipe();
  if (!out_pipe) co_return std::unexpected(ChildError{ChildError::Kind::kSpawn, out_pipe.error()});
  auto err_pipe = make_pipe();
  if (!err_pipe) co_return std::unexpected(ChildError{ChildError::Kind::kSpawn, err_pipe.error()});
  auto pid = spawn(program, args, *out_pipe, *err_pipe);
  if (!pid) co_return std::unexpected(ChildError{ChildError::Kind::kSpawn, pid.error()});
  Child child(*pid);
  // Our copies of the write ends go, so the reads see the end when the child's do.
  out_pipe->write.reset();
  err_pipe->write.reset();

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) co_return std::unexpected(ChildError{ChildError::Kind::kWait, errno_message(errno)});

  auto executor = co_await asio::this_coro::executor;
  stream_descriptor out(executor, out_pipe->read.release());
  stream_descriptor err(executor, err_pipe->read.release());
  stream_descriptor exit_watch(executor, pidfd);

  ChildOutput output;
  bool out_whole = true, err_whole = true;
  using namespace asio::experimental::awaitable_operators;
  auto first =
      co_await ((drain(out, output.out, limit, child, out_whole) && drain(err, output.err, limit, child, err_whole)) ||
                wait_exit(exit_watch));
  if (first.index() == 1) {
    // The child ended while a pipe was still open: a process it started may hold it.
    take_rest(out, output.out, limit, out_whole);
    take_rest(err, output.err, limit, err_whole);
  } else {
    co_await wait_exit(exit_watch);
  }
  auto reaped = child.reap();
  if (!out_whole || !err_whole) co_return std::unexpected(ChildError{ChildError::Kind::kOutputLimit, {}});
  if (!reaped) co_return std::unexpected(ChildError{ChildError::Kind::kWait, errno_message(reaped.error())});
  int status = *reaped;
  output.exited_normally = WIFEXITED(status);
  output.exit_code = output.exited_normally ? WEXITSTATUS(status) : -1;
  output.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  co_return output;
}

}  // namespace

asio::awaitable<ChildResult> run_child(fs::path program, std::vector<std::string> args, std::size_t output_limit) {
  // The three waits run as a parallel group; on a strand, so that the group's completion
  // and cancellation never run beside one of its branches on another worker thread.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, run_on_strand(std::move(program), std::move(args), output_limit));
}

std::optional<ChildResult> run_child_blocking(fs::path program, std::vector<std::string> args, std::size_t output_limit,
                                              std::chrono::milliseconds limit) {
  asio::io_context loop;
  SystemClock clock;
  auto run = asio::co_spawn(loop, within(clock, limit, run_child(std::move(program), std::move(args), output_limit)),
                            asio::use_future);
  loop.run();
  return run.get();
}

}  // namespace vorn
