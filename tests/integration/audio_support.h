#pragma once
// What the audio integration tests share: the probe for the test daemon, helper
// processes (paplay, parecord) and the decoding of "system-audio-data" chunks.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/json.h"
#include "src/core/text.h"
#include "tests/support/eventually.h"
#include "tests/support/missing_tool.h"

extern char** environ;

namespace vorn::audio_test {

inline constexpr const char* kTestSink = "test_sink";
inline constexpr auto kGuard = testing_tools::kEventuallyBound;  // only ends a hung test

// Standard output of a shell command, or nullopt when it fails.
inline std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 256> buffer;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  if (pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The sound servers the audio tests run against: the PulseAudio test daemon (PULSE_SERVER, as
// tests/integration/pulse-daemon.sh leaves it) and pipewire-pulse (the server that
// tests/integration/pipewire-daemon.sh starts and names in VORN_TEST_PIPEWIRE_PULSE_SERVER).
enum class SoundServer { kPulseAudio, kPipeWire };

inline std::string server_label(SoundServer server) {
  return server == SoundServer::kPipeWire ? "PipeWire" : "PulseAudio";
}

// For INSTANTIATE_TEST_SUITE_P: the case's name after its server.
inline std::string server_case_name(const testing::TestParamInfo<SoundServer>& info) {
  return server_label(info.param);
}

// Empty when the test daemon answers with test_sink as its default sink; else why not.
inline std::string daemon_missing(SoundServer server = SoundServer::kPulseAudio) {
  const std::string label = server_label(server);
  const std::string script = server == SoundServer::kPipeWire ? "pipewire-daemon.sh" : "pulse-daemon.sh";
  auto sink = command_output("pactl get-default-sink");
  if (!sink) {
    return "no " + label + " server answers; start one with `eval \"$(tests/integration/" + script + " start)\"`";
  }
  if (*sink != kTestSink) {
    return "the " + label + " server's default sink is `" + *sink +
           "`, not `test_sink`; start the test daemon with tests/integration/" + script;
  }
  return {};
}

#define VORN_REQUIRE_TEST_DAEMON()                                                                      \
  do {                                                                                                  \
    if (auto why = ::vorn::audio_test::daemon_missing(); !why.empty()) VORN_SKIP_FOR_MISSING_TOOL(why); \
  } while (0)

// Points this process, and the programs it starts, at one test server for its life: libpulse
// reads PULSE_SERVER at each connection, pw-record finds PipeWire by PIPEWIRE_RUNTIME_DIR. The
// PulseAudio daemon is the one the environment names already.
class ServerEnvironment {
 public:
  ServerEnvironment() = default;
  ServerEnvironment(const ServerEnvironment&) = delete;
  ServerEnvironment& operator=(const ServerEnvironment&) = delete;
  ~ServerEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

  // Empty when the server is there and the environment points at it; else why not.
  std::string point_at(SoundServer server) {
    if (server == SoundServer::kPipeWire) {
      const char* pulse = std::getenv("VORN_TEST_PIPEWIRE_PULSE_SERVER");
      if (pulse == nullptr || *pulse == '\0') {
        return "VORN_TEST_PIPEWIRE_PULSE_SERVER is not set; start pipewire-pulse with "
               "`eval \"$(tests/integration/pipewire-daemon.sh start)\"`";
      }
      set("PULSE_SERVER", pulse);
      // Only PipeWire's own clients (pw-record) need its folder.
      if (const char* runtime = std::getenv("VORN_TEST_PIPEWIRE_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
        set("PIPEWIRE_RUNTIME_DIR", runtime);
    }
    return daemon_missing(server);
  }

 private:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#define VORN_REQUIRE_TEST_SERVER(environment, server)                                             \
  do {                                                                                            \
    if (auto why = (environment).point_at(server); !why.empty()) VORN_SKIP_FOR_MISSING_TOOL(why); \
  } while (0)

// A temporary folder for the test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("vorn-audio-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

// A child process started without a shell; killed and reaped when dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit; the exit status, or -1. `usage` receives its processor time.
  int wait(struct rusage* usage = nullptr) {
    int status = 0;
    if (pid_ <= 0 || wait4(pid_, &status, 0, usage) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// A process that is not ours: started through an intermediate that exits at once, so
// it belongs to init, as another program's would. Killed when dropped.
class ForeignProcess {
 public:
  explicit ForeignProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t middle = fork();
    if (middle == 0) {
      setsid();
      pid_t grandchild = fork();
      if (grandchild == 0) {
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        execvp(args[0], args.data());
        _exit(127);
      }
      (void)!write(fds[1], &grandchild, sizeof grandchild);
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &pid_, sizeof pid_) != static_cast<ssize_t>(sizeof pid_)) pid_ = -1;
    close(fds[0]);
    waitpid(middle, nullptr, 0);
  }
  ~ForeignProcess() { end(); }

  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Makes a WAV with sox; fails the test when it cannot.
inline std::filesystem::path make_tone(const std::filesystem::path& folder, int hertz, double seconds,
                                       double volume = 0.5) {
  auto path = folder / ("tone-" + std::to_string(hertz) + ".wav");
  std::string command = "sox -n -r 48000 -c 2 -b 16 '" + path.string() + "' synth " + std::to_string(seconds) +
                        " sine " + std::to_string(hertz) + " vol " + std::to_string(volume);
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return path;
}

inline std::vector<std::string> paplay_args(const std::filesystem::path& wav) {
  return {"paplay", std::string("--device=") + kTestSink, wav.string()};
}

// Collects chunks sent by the capture thread.
class ChunkRecorder {
 public:
  std::function<void(const std::string&, json::Value)> sink() {
    return [this](const std::string& event, json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      payloads_.push_back(payload.get<std::string>());
      changed_.notify_all();
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return payloads_.size() >= n; });
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return payloads_.size();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Every chunk decoded and joined: 16-bit mono samples.
  std::vector<int16_t> samples() {
    std::lock_guard lock(mutex_);
    std::vector<int16_t> out;
    for (const auto& text : payloads_) {
      auto bytes = base64_decode(text);
      EXPECT_TRUE(bytes) << "chunk is not base64";
      if (!bytes) continue;
      EXPECT_EQ(bytes->size() % 2, 0u) << "chunk is not whole 16-bit samples";
      for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
        out.push_back(static_cast<int16_t>(static_cast<uint16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8))));
      }
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;    // guarded by mutex_
  std::vector<std::string> payloads_;  // guarded by mutex_
};

// The samples louder than `threshold`, from the first to the last such sample.
inline std::vector<int16_t> loud_span(const std::vector<int16_t>& samples, int threshold) {
  size_t first = samples.size(), last = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > threshold) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first > last) return {};
  return {samples.begin() + static_cast<std::ptrdiff_t>(first),
          samples.begin() + static_cast<std::ptrdiff_t>(last) + 1};
}

// Frequency from the rising zero crossings over the span, at `rate` samples a second.
inline double zero_crossing_hertz(const std::vector<int16_t>& span, double rate) {
  std::vector<size_t> rising;
  for (size_t i = 1; i < span.size(); ++i) {
    if (span[i - 1] < 0 && span[i] >= 0) rising.push_back(i);
  }
  if (rising.size() < 2) return 0;
  return static_cast<double>(rising.size() - 1) * rate / static_cast<double>(rising.back() - rising.front());
}

// Power of one frequency over the span (Goertzel), normalised by the span's length.
inline double goertzel_power(const std::vector<int16_t>& span, double hertz, double rate) {
  const double w = 2.0 * std::numbers::pi * hertz / rate;
  const double coefficient = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t x : span) {
    double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double n = static_cast<double>(span.size());
  return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (n * n);
}

// Names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

}  // namespace vorn::audio_test
