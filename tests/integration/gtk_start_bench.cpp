// Benchmark (run by hand, not a test; needs VORN_TEST_DISPLAY and PulseAudio): how long a
// recording takes to start. build/vorn on the GTK host under Xvfb (the recorder tests' desktop
// and tones) starts and stops a recording from the tray `VORN_BENCH_STARTS` times (default 10);
// each start is timed from the click on "Start Recording" to the first captured sample, with
// where the time went: the recorder's web process there, its microphone stream and its audio
// output opened on the sound server, the first sample. Then build/tests/webview_capture_floor
// opens a bare page as many times in a new web process of the same engine, which takes the
// microphone into an audio worklet: the floor, timed from its window's creation to the first
// sample it captured. Prints each start, and the median and spread of both. The aim: the
// program's median within 0.5 s of the floor's.
//
//   VORN_TEST_DISPLAY=:99 build/tests/gtk_start_bench
//   (under load: stress-ng --cpu 8 & VORN_TEST_DISPLAY=:99 build/tests/gtk_start_bench)
// VORN_BENCH_PROGRAM names another build of vorn to measure (with its companion beside it).
//
// The first sample is the page's stamp of its capture's start (its draft's "startedAt", taken
// as the first block of 4,096 frames reached it) less the block's length.
#include <mutex>
#include <thread>

#include "tests/integration/gtk_recorder_fixture.h"

namespace vorn::host::gtk_test {
namespace {

using Wall = std::chrono::system_clock;

constexpr double kBlockSeconds = 4096.0 / kRate;

// The stream events of the sound server, stamped as they come (`pactl subscribe`).
class StreamEvents {
 public:
  explicit StreamEvents(const std::string& server) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> argv{"pactl", "-s", server, "subscribe"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // its word on the signal that ends it
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawnp(&pid_, "pactl", &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    pipe_ = ::fdopen(fds[0], "r");
    if (pipe_) reader_ = std::thread([this] { read(); });
  }
  ~StreamEvents() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (pipe_) std::fclose(pipe_);
  }
  // When the stream of this kind ("sink-input" or "source-output") and index appeared, if it did.
  std::optional<Wall::time_point> appeared(const std::string& kind, int index) {
    std::lock_guard lock(mutex_);
    auto it = appeared_.find(fmt::format("{} #{}", kind, index));
    if (it == appeared_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void read() {
    char line[512];
    while (std::fgets(line, sizeof line, pipe_)) {
      Wall::time_point now = Wall::now();
      std::string text = line;
      if (text.find("Event 'new' on ") == std::string::npos) continue;
      std::string what = text.substr(text.find(" on ") + 4);
      while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
      std::lock_guard lock(mutex_);
      appeared_.emplace(what, now);
    }
  }
  pid_t pid_ = -1;
  FILE* pipe_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::map<std::string, Wall::time_point> appeared_;
};

// The indexes of the streams of one kind ("sink-inputs", "source-outputs") that this process owns.
std::vector<int> streams_of(const std::string& server, const std::string& kind, int pid) {
  std::string listing;
  std::vector<int> out;
  if (!run("pactl -s " + server + " list " + kind, &listing)) return out;
  std::istringstream lines(listing);
  int index = -1;
  for (std::string line; std::getline(lines, line);) {
    if (auto hash = line.find('#'); hash != std::string::npos && line.rfind("Sink Input", 0) == 0)
      index = std::atoi(line.c_str() + hash + 1);
    if (auto hash = line.find('#'); hash != std::string::npos && line.rfind("Source Output", 0) == 0)
      index = std::atoi(line.c_str() + hash + 1);
    if (line.find(fmt::format("application.process.id = \"{}\"", pid)) != std::string::npos && index >= 0)
      out.push_back(index);
  }
  return out;
}

struct Figures {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double least() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double most() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
  std::string summary() const {
    return fmt::format("median {:.2f} s, {:.2f}-{:.2f} s ({} starts)", median(), least(), most(), values.size());
  }
};

double seconds_between(Wall::time_point from, Wall::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

class GtkStartBench : public GtkRecorder {
 protected:
  // The "startedAt" of a draft begun after `after`, once there is one.
  std::optional<Wall::time_point> draft_begun_after(Wall::time_point after) {
    for (const auto& file : files_under(dir_ / "root" / "drafts", ".json"))
      if (auto at = stamp_of(read_text(file), "startedAt"); at && *at > after) return at;
    return std::nullopt;
  }
};

TEST_F(GtkStartBench, ClickToFirstCapturedSample) {
  const char* asked = std::getenv("VORN_BENCH_STARTS");
  const int starts = asked && *asked ? std::atoi(asked) : 10;
  fs::path floor_program = fs::path(VORN_BUILD_DIR) / "tests" / "webview_capture_floor";
  if (!fs::exists(floor_program)) GTEST_SKIP() << floor_program << " is not built";
  tone_seconds_ = starts * 40 + 120;
  if (const char* other = std::getenv("VORN_BENCH_PROGRAM"); other && *other) program_ = other;

  std::optional<testing::TrayItem> tray = start_program();
  ASSERT_TRUE(tray) << log();
  ASSERT_GE(tray_entry(*tray, "Start Recording"), 0) << log();
  // The program settles (its main page, the tray) before the first start.
  let_run(5);
  StreamEvents events(server_);

  Figures total, process, microphone, output;
  std::printf("%-6s %10s %10s %12s %10s %14s\n", "start", "process", "mic open", "output open", "sample",
              "(from the click)");
  for (int start = 0; start < starts; ++start) {
    std::vector<int> before = testing::web_processes_under(vorn_.pid());
    Wall::time_point clicked = Wall::now();
    ASSERT_TRUE(click(*tray, "Start Recording")) << log();
    int recorder = -1;
    Wall::time_point spawned{};
    ASSERT_TRUE(wait_until([&] {
      for (int pid : testing::web_processes_under(vorn_.pid()))
        if (std::find(before.begin(), before.end(), pid) == before.end()) recorder = pid;
      spawned = Wall::now();
      return recorder > 0;
    })) << log();
    std::optional<Wall::time_point> block;
    ASSERT_TRUE(wait_until([&] { return (block = draft_begun_after(clicked)).has_value(); }, 30)) << log();
    double sample = seconds_between(clicked, *block) - kBlockSeconds;
    auto first_of = [&](const std::string& kind, const std::string& event_kind) {
      std::optional<Wall::time_point> first;
      for (int index : streams_of(server_, kind, recorder))
        if (auto at = events.appeared(event_kind, index); at && (!first || *at < *first)) first = at;
      return first ? seconds_between(clicked, *first) : -1.0;
    };
    double mic = first_of("source-outputs", "source-output");
    double out = first_of("sink-inputs", "sink-input");
    double proc = seconds_between(clicked, spawned);
    std::printf("%-6d %9.2fs %9.2fs %11.2fs %9.2fs\n", start + 1, proc, mic, out, sample);
    std::fflush(stdout);
    total.add(sample);
    process.add(proc);
    if (mic >= 0) microphone.add(mic);
    if (out >= 0) output.add(out);

    let_run(2);
    ASSERT_TRUE(click(*tray, "Stop Recording", 10)) << log();
    // The window closes once its recording is saved; its web process goes with it.
    ASSERT_TRUE(wait_until([&] { return !fs::exists(fmt::format("/proc/{}", recorder)); }, 120)) << log();
    ASSERT_GE(tray_entry(*tray, "Start Recording"), 0) << log();
    let_run(1.5);
  }

  Figures floor, floor_media, floor_worklet, floor_load;
  std::string lines;
  ASSERT_TRUE(run(
      fmt::format("PULSE_SERVER='{}' VORN_FLOOR_STARTS={} '{}' 2>/dev/null", server_, starts, floor_program.string()),
      &lines));
  std::istringstream floor_lines(lines);
  for (std::string line; std::getline(floor_lines, line);) {
    double first = 0, load = 0, media = 0, worklet = 0;
    if (std::sscanf(line.c_str(), "floor %lf load %lf media %lf worklet %lf", &first, &load, &media, &worklet) == 4) {
      floor.add(first);
      floor_load.add(load);
      floor_media.add(media);
      floor_worklet.add(worklet);
    } else {
      std::printf("%s\n", line.c_str());
    }
  }

  std::printf("\nclick to first captured sample:    %s\n", total.summary().c_str());
  std::printf("  the recorder's web process there: %s\n", process.summary().c_str());
  std::printf("  its microphone stream opened:     %s\n", microphone.summary().c_str());
  std::printf("  its audio output opened:          %s\n", output.summary().c_str());
  std::printf("the floor, a bare page:             %s\n", floor.summary().c_str());
  std::printf("  its script runs:                  %s\n", floor_load.summary().c_str());
  std::printf("  its microphone's stream there:    %s\n", floor_media.summary().c_str());
  std::printf("  its worklet added:                %s\n", floor_worklet.summary().c_str());
  std::printf("the program's median above the floor's: %.2f s (aim: at most 0.5 s)\n", total.median() - floor.median());
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) std::printf("load average at the end: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
}

}  // namespace
}  // namespace vorn::host::gtk_test
