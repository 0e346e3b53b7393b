// Benchmark (run by hand, not a test; needs VORN_TEST_DISPLAY, PulseAudio, espeak-ng and, for the
// loaded run, stress-ng): how much of what is said right after "Start Recording" the recording
// keeps. build/vorn on the GTK host under Xvfb (the recorder tests' desktop) starts a recording
// from the tray `VORN_BENCH_STARTS` times (default 10); 0.3 s after each click espeak-ng's speech
// plays into the microphone (a null sink's monitor, the default source, under a quiet noise floor
// as a real microphone has), and the recording's audio (its draft, once the page has handed over
// what followed the speech) is cross-correlated with the speech: the seconds of speech missing
// from it. Then the floor: `parecord` of the same sound (the mic sink's monitor, out of the
// program's microphone monitor's sight) started at the click, the same speech 0.3 s later. Each
// round runs on a quiet machine and again with `stress-ng --cpu` on every core
// (`VORN_BENCH_LOADS`: "idle", "stress" or both, the default). Prints each start, and the median
// and worst of both. The aim: nothing lost, in both.
//
//   VORN_TEST_DISPLAY=:99 build/tests/gtk_first_words_bench
// VORN_BENCH_PROGRAM names another build of vorn to measure (with its companion beside it).
#include <cmath>
#include <tuple>

#include "tests/integration/gtk_recorder_fixture.h"

namespace vorn::host::gtk_test {
namespace {

using Wall = std::chrono::system_clock;

// The analysis works at 8 kHz: speech's content lies below 4 kHz.
constexpr int kAnalysisRate = 8000;
// Speech is judged in windows of 50 ms; one that holds sound and is not in the recording is lost.
constexpr size_t kWindow = kAnalysisRate / 20;
constexpr double kWindowSeconds = 0.05;
// A window of the recording within 10 ms of its place that matches it this well keeps it.
constexpr int kWindowSlack = kAnalysisRate / 100;
constexpr double kSameSound = 0.5;
constexpr double kSpeechAfterClick = 0.3;
constexpr const char* kWords =
    "Good morning everyone, this is Anna Berg from the planning team, and with me today is Tom Alvarez.";

std::vector<int16_t> decode_mono(const fs::path& file) {
  std::string bytes;
  std::vector<int16_t> out;
  if (!run(fmt::format("ffmpeg -v error -i '{}' -af 'pan=mono|c0=c0' -ar {} -f s16le pipe:1", file.string(),
                       kAnalysisRate),
           &bytes))
    return out;
  out.resize(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

double normalised(const std::vector<int16_t>& a, size_t at_a, const std::vector<int16_t>& b, long at_b, size_t n) {
  double cross = 0, ea = 0, eb = 0;
  for (size_t i = 0; i < n; ++i) {
    double x = a[at_a + i], y = b[size_t(at_b) + i];
    cross += x * y;
    ea += x * x;
    eb += y * y;
  }
  return ea > 0 && eb > 0 ? cross / std::sqrt(ea * eb) : 0;
}

// Where the speech's first sample lies in the recording (negative: before its start), by the
// cross-correlation of the two at a quarter of the analysis rate, then at the full rate.
long speech_offset(const std::vector<int16_t>& speech, const std::vector<int16_t>& recording) {
  auto quarter = [](const std::vector<int16_t>& in) {
    std::vector<double> out(in.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) out[i] = double(in[4 * i]) + in[4 * i + 1] + in[4 * i + 2] + in[4 * i + 3];
    return out;
  };
  std::vector<double> s = quarter(speech), r = quarter(recording);
  long best = 0;
  double best_score = -1;
  for (long lag = -long(s.size()) + 1; lag < long(r.size()); ++lag) {
    double score = 0;
    long from = std::max(0L, -lag), to = std::min(long(s.size()), long(r.size()) - lag);
    for (long i = from; i < to; ++i) score += s[size_t(i)] * r[size_t(i + lag)];
    if (score > best_score) best_score = score, best = lag;
  }
  return best * 4;
}

// What became of the speech in a recording: the seconds of it (its windows that hold sound) that
// the recording does not hold, and how far the farthest window that it holds lies from where the
// rest puts it (a join that left a gap or put a stretch in twice moves what follows it).
struct Heard {
  double lost = 0;
  double moved = 0;
};

// A window is looked for this far from its place before it counts as lost.
constexpr long kFarthestMove = kAnalysisRate / 2;

// How well the window of speech at `at` matches the recording `from`..`to` away from its place,
// and where it matched best.
std::pair<double, long> best_match(const std::vector<int16_t>& speech, size_t at, const std::vector<int16_t>& recording,
                                   long place, long from, long to) {
  std::pair<double, long> best{0, 0};
  for (long slack = from; slack <= to; ++slack) {
    long there = place + slack;
    if (there < 0 || there + long(kWindow) > long(recording.size())) continue;
    double score = normalised(speech, at, recording, there, kWindow);
    if (score > best.first) best = {score, slack};
  }
  return best;
}

Heard what_was_heard(const std::vector<int16_t>& speech, const std::vector<int16_t>& recording) {
  std::vector<double> rms;
  double loudest = 0;
  for (size_t at = 0; at + kWindow <= speech.size(); at += kWindow) {
    double sum = 0;
    for (size_t i = at; i < at + kWindow; ++i) sum += double(speech[i]) * speech[i];
    rms.push_back(std::sqrt(sum / kWindow));
    loudest = std::max(loudest, rms.back());
  }
  long offset = recording.empty() ? 0 : speech_offset(speech, recording);
  Heard heard;
  for (size_t w = 0; w < rms.size(); ++w) {
    if (rms[w] < loudest * 0.05) continue;  // a pause between words
    size_t at = w * kWindow;
    long place = long(at) + offset;
    auto [score, moved] = best_match(speech, at, recording, place, -kWindowSlack, kWindowSlack);
    if (score < kSameSound)
      std::tie(score, moved) = best_match(speech, at, recording, place, -kFarthestMove, kFarthestMove);
    if (score < kSameSound)
      heard.lost += kWindowSeconds;
    else
      heard.moved = std::max(heard.moved, std::abs(double(moved)) / kAnalysisRate);
  }
  return heard;
}

struct Figures {
  std::vector<double> values;
  double median() const {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    return n == 0 ? 0 : n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double worst() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
  std::string summary() const {
    return fmt::format("median {:.2f} s, worst {:.2f} s ({} starts)", median(), worst(), values.size());
  }
};

class GtkFirstWordsBench : public GtkRecorder {
 protected:
  // The speech at the recorder's rate, and its length; the analysis' copy at 8 kHz.
  void make_speech() {
    fs::path raw = dir_ / "speech-raw.wav";
    speech_ = dir_ / "speech.wav";
    ASSERT_TRUE(run(fmt::format("espeak-ng -w '{}' '{}'", raw.string(), kWords)));
    ASSERT_TRUE(run(fmt::format("ffmpeg -v error -y -i '{}' -ac 1 -ar {} -af 'volume=0.5' '{}'", raw.string(), kRate,
                                speech_.string())));
    speech_8k_ = decode_mono(speech_);
    ASSERT_FALSE(speech_8k_.empty());
    speech_seconds_ = double(speech_8k_.size()) / kAnalysisRate;
  }

  // The players of the microphone's sound ask for the latency the recorder tests' tones have
  // (gtk_recorder_fixture.h: play): a null sink whose players all have the default latency renders
  // its monitor in blocks of two seconds, and a stream opened on the monitor hears nothing until the
  // next (a parecord's first sound came 1.5-1.7 s after its start, with this 0.02-0.05 s): the
  // program's lead-in and the floor alike heard the speech only from then on, as if it had been
  // said that late.
  static constexpr const char* kPlayerLatency = "--latency-msec=200";

  // A microphone's own noise, far below the speech, for as long as the run; the system sound's
  // tone as the recorder tests play it.
  void play_backgrounds() {
    fs::path noise = dir_ / "noise.wav";
    ASSERT_TRUE(run(fmt::format("ffmpeg -v error -y -f lavfi -i 'anoisesrc=color=pink:amplitude=0.003:r={}:d={}' '{}'",
                                kRate, tone_seconds_, noise.string())));
    ASSERT_TRUE(mic_tone_.start({"paplay", "-s", server_, kPlayerLatency, "--device=mic_sink", noise.string()},
                                environment_with({}), dir_ / "paplay-noise.log"));
    play(system_tone_, "system_sink", 1000);
  }

  void say(Child& player) {
    ASSERT_TRUE(player.start({"paplay", "-s", server_, kPlayerLatency, "--device=mic_sink", speech_.string()},
                             environment_with({}), dir_ / "paplay-speech.log"));
  }

  // The newest draft's audio, copied while it is there.
  std::optional<fs::path> copy_newest_draft(int round) {
    std::optional<fs::path> newest;
    fs::file_time_type newest_time{};
    for (const auto& file : files_under(dir_ / "root" / "drafts", ".mp3")) {
      std::error_code error;
      auto time = fs::last_write_time(file, error);
      if (!error && (!newest || time > newest_time)) newest = file, newest_time = time;
    }
    if (!newest) return std::nullopt;
    fs::path copy = dir_ / fmt::format("start-{}.mp3", round);
    std::error_code error;
    fs::copy_file(*newest, copy, fs::copy_options::overwrite_existing, error);
    if (error) return std::nullopt;
    return copy;
  }

  // One start of the program from the tray: the seconds of speech its recording lost.
  Heard program_start(const testing::TrayItem& tray, int round) {
    std::vector<int> before = testing::web_processes_under(vorn_.pid());
    int entry = tray_entry(tray, "Start Recording");
    EXPECT_GE(entry, 0) << log();
    EXPECT_TRUE(testing::click_tray_entry(tray, entry));
    let_run(kSpeechAfterClick);
    Wall::time_point said = Wall::now();
    Child speech;
    say(speech);
    // The speech is over (its player's start takes a while on a loaded machine), and the page
    // has handed over what followed it: its draft holds more than the time since the click.
    speech.signal_and_wait(0, 60);
    double wanted = kSpeechAfterClick + std::chrono::duration<double>(Wall::now() - said).count() + 0.5;
    std::optional<fs::path> audio;
    wait_until(
        [&] {
          audio = copy_newest_draft(round);
          return audio && double(decode_mono(*audio).size()) / kAnalysisRate >= wanted;
        },
        60);
    // A recording that ended before the speech's end was handed over (a stop this bench did not
    // ask for) leaves no draft: the tray offers a start again.
    EXPECT_TRUE(audio) << (tray_entry(tray, "Start Recording", 0) >= 0 ? "the recording ended by itself\n"
                                                                       : "no draft\n")
                       << log();
    EXPECT_TRUE(click(tray, "Stop Recording", 10)) << log();
    int recorder = -1;
    for (int pid : testing::web_processes_under(vorn_.pid()))
      if (std::find(before.begin(), before.end(), pid) == before.end()) recorder = pid;
    // The window closes once its recording is saved; its web process goes with it.
    if (recorder > 0) wait_until([&] { return !fs::exists(fmt::format("/proc/{}", recorder)); }, 120);
    EXPECT_GE(tray_entry(tray, "Start Recording", 300), 0) << log();  // its notes take long under load
    let_run(1.5);
    // The trace of this start: when the back end began to hear, when the page took it.
    std::string lines = log();
    for (size_t at = lines.find("recorder: ", logged_); at != std::string::npos; at = lines.find("recorder: ", at + 1))
      std::printf("    %s\n", lines.substr(at, lines.find('\n', at) - at).c_str());
    logged_ = lines.size();
    return audio ? what_was_heard(speech_8k_, decode_mono(*audio)) : Heard{speech_seconds_, 0};
  }

  // The floor: parecord of the microphone's sound started at the click. It records the mic
  // sink's monitor, which the microphone (the default source) remaps, and not the default source
  // itself: the program's microphone monitor takes a program recording from the default source for
  // a meeting that began, and 8 s after that use ends it stops the recording then open, the next
  // start's (its drafts then go into the finished recording and this bench found none).
  Heard floor_start(int round) {
    fs::path wav = dir_ / fmt::format("floor-{}.wav", round);
    Child recorder;
    EXPECT_TRUE(recorder.start(
        // A short latency: at its end parecord writes only what has reached it.
        {"parecord", "-s", server_, fmt::format("--device={}.monitor", mic_sink_), "--file-format=wav", "--channels=1",
         "--latency-msec=20", fmt::format("--rate={}", kRate), wav.string()},
        environment_with({}), dir_ / "parecord.log"));
    let_run(kSpeechAfterClick);
    Child speech;
    say(speech);
    speech.signal_and_wait(0, 60);
    let_run(0.5);
    recorder.signal_and_wait(SIGINT, 10);
    return what_was_heard(speech_8k_, decode_mono(wav));
  }

  fs::path speech_;
  size_t logged_ = 0;  // how much of the program's log the trace has printed
  std::vector<int16_t> speech_8k_;
  double speech_seconds_ = 0;
};

TEST_F(GtkFirstWordsBench, SpeechLostAfterTheClick) {
  for (const char* tool : {"espeak-ng", "parecord"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  const char* asked = std::getenv("VORN_BENCH_STARTS");
  const int starts = asked && *asked ? std::atoi(asked) : 10;
  const char* loads_asked = std::getenv("VORN_BENCH_LOADS");
  std::string loads = loads_asked && *loads_asked ? loads_asked : "idle,stress";
  if (loads.find("stress") != std::string::npos && !have("stress-ng")) GTEST_SKIP() << "stress-ng is not installed";
  if (const char* other = std::getenv("VORN_BENCH_PROGRAM"); other && *other) program_ = other;
  tone_seconds_ = starts * 60 + 300;

  ASSERT_NO_FATAL_FAILURE(make_speech());
  std::printf("speech: %.2f s, from %.1f s after the click\n", speech_seconds_, kSpeechAfterClick);
  ASSERT_NO_FATAL_FAILURE(play_backgrounds());
  prepare_program_folders();
  std::optional<testing::TrayItem> tray = start_vorn();
  ASSERT_TRUE(tray) << log();
  ASSERT_GE(tray_entry(*tray, "Start Recording"), 0) << log();
  let_run(5);  // the program settles (its main page, the tray) before the first start

  std::vector<std::string> summaries;
  for (const std::string load : {"idle", "stress"}) {
    if (loads.find(load) == std::string::npos) continue;
    Child stress;
    if (load == "stress") {
      ASSERT_TRUE(stress.start({"stress-ng", "--cpu", "0", "--quiet"}, environment_with({}), dir_ / "stress.log"));
      let_run(2);
    }
    Figures program, floor, moved;
    for (int round = 0; round < starts; ++round) {
      Heard heard = program_start(*tray, round + (load == "stress" ? starts : 0));
      program.values.push_back(heard.lost);
      moved.values.push_back(heard.moved);
      Heard floor_heard = floor_start(round + (load == "stress" ? starts : 0));
      floor.values.push_back(floor_heard.lost);
      std::printf("%-6s start %2d: %.2f s of speech lost, the farthest kept moved by %.3f s; the floor %.2f s lost\n",
                  load.c_str(), round + 1, heard.lost, heard.moved, floor_heard.lost);
      std::fflush(stdout);
    }
    double average[3] = {0, 0, 0};
    ::getloadavg(average, 3);
    summaries.push_back(fmt::format("{:<6} program: {}; moved: {}; floor (parecord at the click): {}; load {:.1f}",
                                    load, program.summary(), moved.summary(), floor.summary(), average[0]));
    stress.stop();
  }
  std::printf("\nseconds of speech lost of %.2f s said from %.1f s after the click:\n", speech_seconds_,
              kSpeechAfterClick);
  for (const auto& line : summaries) std::printf("  %s\n", line.c_str());
}

}  // namespace
}  // namespace vorn::host::gtk_test
