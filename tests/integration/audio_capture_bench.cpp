// Benchmark, not a test: the processor time of the system-audio capture (thread,
// resampling, Base64 and the event's JSON) over 30 s of playback, beside parecord
// reading the same monitor at the same time. Run by hand against the test daemon:
//   build/tests/audio_capture_bench [seconds [block frames]]
// Prints one line per reader; exits 1 when the capture uses more than 2 % of a core.
#include <sys/resource.h>

#include <time.h>

#include <cstdio>

#include "src/audio/pulse/pulse_audio.h"
#include "src/core/json.h"
#include "src/core/runtime.h"
#include "src/system_audio/system_audio_capture.h"
#include "tests/integration/audio_support.h"

namespace {

using namespace vorn;
using namespace vorn::audio_test;

constexpr double kTargetPercent = 2.0;

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }
double cpu_seconds(const rusage& usage) { return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime); }

rusage self_usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
  if (auto why = daemon_missing(); !why.empty()) {
    std::printf("audio_capture_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  TempFolder folder;
  auto tone = make_tone(folder.path(), 1000, seconds, 0.5);

  size_t chunks = 0, text_bytes = 0;
  double thread_cpu = 0;  // the capture thread's processor time at its last chunk
  // Stands in for the host's delivery: the event is written as the JSON message a
  // window receives.
  auto sink = [&](const std::string& event, json::Value payload) {
    json::Value message = json::Value::object();
    message["event"] = event;
    message["payload"] = std::move(payload);
    text_bytes += json::to_compact(message).size();
    ++chunks;
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    thread_cpu = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
  };
  system_audio::SystemAudioCapture::Options options;
  if (argc > 2) options.capture.format.block_frames = static_cast<uint32_t>(std::atoi(argv[2]));
  Runtime runtime(Runtime::Options{1, 1});
  system_audio::SystemAudioCapture capture(audio::make_pulse_loopback_source("vorn-bench"), runtime.tasks(), options);

  const auto before = self_usage();
  const auto started = std::chrono::steady_clock::now();
  if (auto ok = capture.start(sink); !ok) {
    std::printf("audio_capture_bench: start failed: %s\n", ok.error().c_str());
    return 1;
  }
  const auto& format = options.capture.format;
  const std::string latency = "--latency-msec=" + std::to_string(format.block_frames * 1000 / format.sample_rate);
  Child reader({"parecord", "--device=test_sink.monitor", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                latency, "/dev/null"});
  Child player(paplay_args(tone));
  player.wait();
  (void)capture.stop();
  const auto after = self_usage();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  kill(reader.pid(), SIGTERM);
  rusage reader_usage{};
  reader.wait(&reader_usage);

  const double ours = 100.0 * (cpu_seconds(after) - cpu_seconds(before)) / wall;
  const double theirs = 100.0 * cpu_seconds(reader_usage) / wall;
  std::printf("capture:  %.2f %% of one core over %.1f s (%zu chunks, %zu bytes of event text)\n", ours, wall, chunks,
              text_bytes);
  std::printf("          %.2f %% of it in the capture thread\n", 100.0 * thread_cpu / wall);
  std::printf("parecord: %.2f %% of one core (same monitor, %s)\n", theirs, latency.c_str());
  std::printf("target:   at most %.1f %% -> %s\n", kTargetPercent, ours <= kTargetPercent ? "met" : "MISSED");
  return ours <= kTargetPercent ? 0 : 1;
}
