// Benchmark (run by hand, not a test; needs VORN_TEST_DISPLAY, PulseAudio, parecord, sox and lame):
// what a recording costs. build/vorn on the GTK host under Xvfb records both sources from the
// tray (the recorder tests' desktop and tones) for a fixed time; meanwhile two `parecord`s record
// the same two sources, the least any program recording them costs. Prints the processor share
// of every process of the program and of the floor over that time, the growth of each process's
// private memory a minute beside the MP3's own 0.96 MB a minute, and `lame` encoding the floor's
// recording as the encoder's floor (times real time and its share of a core).
// Targets: the whole program at most 40 % of one core; the recorder's memory growing at most
// 1.2 x the MP3 a minute.
//
//   VORN_TEST_DISPLAY=:99 VORN_BENCH_SECONDS=180 build/tests/gtk_recording_bench
// VORN_BENCH_PROGRAM names another build of vorn to measure (with its companion beside it).
#include <sys/resource.h>

#include "tests/integration/gtk_recorder_fixture.h"

namespace vorn::host::gtk_test {
namespace {

// Private memory (clean and dirty) of a process in MB, from its smaps_rollup.
double private_mb(int pid) {
  std::istringstream rollup(read_text(fmt::format("/proc/{}/smaps_rollup", pid)));
  double kb = 0;
  for (std::string line; std::getline(rollup, line);)
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
      kb += std::stod(line.substr(line.find(':') + 1));
  return kb / 1024;
}

std::string name_of(int pid) {
  std::string comm = read_text(fmt::format("/proc/{}/comm", pid));
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// The process and everything under it.
void tree(int pid, std::vector<int>& out) {
  out.push_back(pid);
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ignored)) {
    std::istringstream children(read_text(task.path() / "children"));
    for (int child; children >> child;) tree(child, out);
  }
}

struct Sample {
  double cpu = 0;
  double memory = 0;
};

std::map<int, Sample> sample(const std::vector<int>& pids) {
  std::map<int, Sample> out;
  for (int pid : pids) out[pid] = Sample{testing::cpu_seconds(pid), private_mb(pid)};
  return out;
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class GtkRecordingBench : public GtkRecorder {};

TEST_F(GtkRecordingBench, ProcessorAndMemoryWhileRecording) {
  for (const char* tool : {"parecord", "sox", "lame"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  const char* asked = std::getenv("VORN_BENCH_SECONDS");
  const double seconds = asked && *asked ? std::atof(asked) : 180;
  tone_seconds_ = int(seconds) + 120;
  if (const char* other = std::getenv("VORN_BENCH_PROGRAM"); other && *other) program_ = other;

  std::optional<testing::TrayItem> tray = start_program();
  ASSERT_TRUE(tray) << log();
  ASSERT_TRUE(click(*tray, "Start Recording")) << log();
  const int recorder = await_recorder_process();
  ASSERT_GT(recorder, 0) << log();
  // The capture, its encoder and the pill settle first.
  let_run(10);

  Child mic_floor, system_floor;
  ASSERT_TRUE(mic_floor.start({"parecord", "-s", server_, "--device=test_mic", "--rate=44100", "--channels=1",
                               "--file-format=wav", (dir_ / "floor-mic.wav").string()},
                              environment_with({}), dir_ / "parecord.log"));
  ASSERT_TRUE(system_floor.start({"parecord", "-s", server_, "--device=system_sink.monitor", "--rate=44100",
                                  "--channels=1", "--file-format=wav", (dir_ / "floor-system.wav").string()},
                                 environment_with({}), dir_ / "parecord.log"));
  std::vector<int> program;
  tree(vorn_.pid(), program);
  const std::vector<int> floor{mic_floor.pid(), system_floor.pid()};
  auto started = Clock::now();
  auto before = sample(program), floor_before = sample(floor);
  let_run(seconds);
  auto after = sample(program), floor_after = sample(floor);
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  mic_floor.stop();
  system_floor.stop();

  std::printf("%.0f s recording both sources in the GTK host (share of one core; private memory)\n", wall);
  std::printf("%-8s %-22s %10s %12s %14s\n", "pid", "process", "processor", "memory (MB)", "growth MB/min");
  double program_share = 0;
  auto row = [&](int pid, const std::string& what, const Sample& from, const Sample& to) {
    double share = 100 * (to.cpu - from.cpu) / wall;
    double growth = (to.memory - from.memory) / (wall / 60);
    std::printf("%-8d %-22s %9.1f%% %12.1f %14.2f\n", pid, what.c_str(), share, to.memory, growth);
    return share;
  };
  for (int pid : program) {
    if (!after.contains(pid) || after[pid].cpu < 0) continue;
    std::string what = pid == vorn_.pid() ? "vorn" : name_of(pid);
    if (pid == recorder) what += " (recorder)";
    program_share += row(pid, what, before[pid], after[pid]);
  }
  std::printf("%-31s %9.1f%%\n", "the program", program_share);
  double floor_share = 0;
  for (int pid : floor) floor_share += row(pid, "parecord", floor_before[pid], floor_after[pid]);
  std::printf("%-31s %9.1f%%   (ratio %.1f x)\n", "the floor: two parecords", floor_share,
              floor_share > 0 ? program_share / floor_share : 0.0);
  std::printf("%-31s %9s %12s %14.2f\n", "the MP3 it holds", "", "", 128000.0 / 8 * 60 / 1e6);

  // The encoder's floor: lame on the floor's own recording, stereo as the recorder codes it.
  fs::path both = dir_ / "floor-both.wav";
  ASSERT_TRUE(run(fmt::format("sox -M '{}' '{}' '{}'", (dir_ / "floor-mic.wav").string(),
                              (dir_ / "floor-system.wav").string(), both.string())));
  double cpu_before = children_cpu_seconds();
  ASSERT_TRUE(run(fmt::format("lame --silent -q 3 -b 128 --cbr -m s '{}' '{}'", both.string(),
                              (dir_ / "floor-both.mp3").string())));
  double lame_cpu = children_cpu_seconds() - cpu_before;
  std::printf("lame, the same %.0f s of stereo: %.1f x real time, %.2f%% of a core\n", wall,
              lame_cpu > 0 ? wall / lame_cpu : 0.0, 100 * lame_cpu / wall);

  ASSERT_TRUE(click(*tray, "Stop Recording", 5)) << log();
  std::vector<int16_t> pcm;
  ASSERT_NO_FATAL_FAILURE(await_recording(pcm));
  std::printf("the recording decodes to %.1f s of stereo\n", double(pcm.size() / 2) / kRate);
}

}  // namespace
}  // namespace vorn::host::gtk_test
