// The recording's capture held against marked sound: build/vorn on the GTK host under Xvfb, with
// the recorder tests' desktop and a sound server of each test's own. Each source plays a quiet
// tone with a short loud mark of its own every half second (the microphone 3 kHz, the system sound
// 2 kHz, so neither can pass for the other), from 0.3 s after the tray's click. The decoded MP3
// holds every mark once, each within a millisecond of its place from the first to the last, and
// is as long as the time from the click to the Stop, within a block: with the recorder's page
// undisturbed, stopped for a while or killed; with a Stop or a Pause before the page is up; with
// a Start just after a Stop; and with a sound server that dies and comes back.
#include "tests/integration/gtk_recorder_fixture.h"

namespace vorn::host::gtk_test {
namespace {

constexpr double kMarkEvery = 0.5;
constexpr double kMarkSeconds = 0.02;
// The first mark, into the player's sound: its onset is not the stream's.
constexpr double kFirstMarkAt = 0.05;
constexpr double kMarkAmplitude = 0.25;
constexpr double kBedAmplitude = 0.03;
// A sound that must not be in the recording (played after a Stop, during a pause).
constexpr double kForeignAmplitude = 0.125;
constexpr double kForeignSeconds = 0.5;
constexpr double kPlayAfterClick = 0.3;
constexpr double kBlockSeconds = 4096.0 / kRate;
// What the recording's length may differ from the time between the two clicks besides a block:
// the clicks' own way over the session bus, the sound server's latency at either end and the
// MP3's last frame.
constexpr double kLengthTolerance = 0.06;
constexpr double kMarkTolerance = 0.001;
// From a player's spawn to its sound in the sink: the process's start and its stream's.
constexpr double kPlayerStartMax = 0.4;
// What of the sound before a Stop (or a pause, or a sound server's loss) may be in no recording:
// the capture's read latency.
constexpr double kEdgeSeconds = 0.2;
// How soon both sources are back once the sound server is.
constexpr double kBackWithinSeconds = 2.0;

struct Source {
  const char* name;
  const char* sink;
  int channel;  // in the recording
  double bed_hz, mark_hz, foreign_hz;
};
constexpr Source kSources[] = {{"microphone", "mic_sink", 0, 440, 3000, 4000},
                               {"system sound", "system_sink", 1, 1000, 2000, 1500}};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The onsets (seconds into the recording) of the marks at `hz` in one channel of interleaved
// stereo samples: each run of 20 ms windows that hold the tone at half the mark's amplitude or more,
// at the window that holds it most (its start is the mark's onset).
std::vector<double> mark_onsets(const std::vector<int16_t>& pcm, int channel, double hz) {
  const size_t frames = pcm.size() / 2, window = size_t(kMarkSeconds * kRate);
  if (frames < window) return {};
  std::vector<double> c(frames + 1), s(frames + 1);
  for (size_t f = 0; f < frames; ++f) {
    double phase = 2 * M_PI * hz * double(f) / kRate, x = pcm[2 * f + size_t(channel)] / 32768.0;
    c[f + 1] = c[f] + x * std::cos(phase);
    s[f + 1] = s[f] + x * std::sin(phase);
  }
  auto strength = [&](size_t f) { return 2 * std::hypot(c[f + window] - c[f], s[f + window] - s[f]) / double(window); };
  std::vector<double> onsets;
  size_t best = 0;
  double best_strength = 0;
  for (size_t f = 0; f + window <= frames; ++f) {
    double here = strength(f);
    if (here >= kMarkAmplitude / 2) {
      if (here > best_strength) best = f, best_strength = here;
    } else if (best_strength > 0) {
      onsets.push_back(double(best) / kRate);
      best_strength = 0;
    }
  }
  if (best_strength > 0) onsets.push_back(double(best) / kRate);
  return onsets;
}

// The 20 ms windows of one channel that hold the tone at `hz` at half the foreign sound's amplitude.
size_t windows_holding(const std::vector<int16_t>& pcm, int channel, double hz) {
  const size_t window = size_t(kMarkSeconds * kRate);
  size_t held = 0;
  for (size_t first = 0; first + window <= pcm.size() / 2; first += window)
    if (window_amplitude(pcm, channel, hz, first, window) >= kForeignAmplitude / 2) ++held;
  return held;
}

// The bed tone's amplitude in each quarter of a second of one source's channel, in thousandths
// (30 where it plays, 0 where the recording is silent).
std::string bed_profile(const std::vector<int16_t>& pcm, const Source& source) {
  const size_t quarter = kRate / 4;
  std::string out;
  for (size_t first = 0; first + quarter <= pcm.size() / 2; first += quarter)
    out += fmt::format("{:.0f} ", 1000 * window_amplitude(pcm, source.channel, source.bed_hz, first, quarter));
  return out;
}

std::string listed(const std::vector<double>& seconds) {
  std::string out;
  for (double t : seconds) out += fmt::format("{:.4f} ", t);
  return out;
}

// The marks found, and where the source's tone is, for a failure's message.
std::string described(const std::vector<int16_t>& pcm, const Source& source, const std::vector<double>& onsets) {
  return fmt::format("{} marks at {}; its tone per quarter second: {}", source.name, listed(onsets),
                     bed_profile(pcm, source));
}

// A stretch of a recording in which the marks keep one grid: [from, to) seconds into it, and
// where its first mark was played, when the test knows it (from the player's spawn).
struct Stretch {
  double from = 0, to = 0;
  std::optional<double> first_played_at;
};

// Every mark of each source in each stretch once and in its place: the first where it was played
// (or within a period of the stretch's start), each k periods after it within a millisecond (a
// cut, a doubled stretch or a channel that slips moves the rest), the last within a period of the
// stretch's end; none in the other source's channel.
void expect_marks_in_place(const std::vector<int16_t>& pcm, const std::vector<Stretch>& stretches) {
  for (const Source& source : kSources) {
    const std::vector<double> onsets = mark_onsets(pcm, source.channel, source.mark_hz);
    const std::string all = described(pcm, source, onsets);
    for (const Stretch& stretch : stretches) {
      std::vector<double> in;
      // A mark cut by the stretch's border is no mark of its grid (nor one in the MP3's last frame, which
      // the encoder ends with its own rest).
      for (double t : onsets)
        if (t >= stretch.from + kMarkSeconds && t + kMarkSeconds + kLengthTolerance <= stretch.to) in.push_back(t);
      const std::string where = fmt::format("{} in [{:.3f}, {:.3f}); {}", source.name, stretch.from, stretch.to, all);
      if (in.empty()) {
        ADD_FAILURE() << "no marks of the " << where;
        continue;
      }
      if (stretch.first_played_at) {
        EXPECT_GE(in.front(), *stretch.first_played_at - 0.02) << "the first mark before it was played: " << where;
        EXPECT_LE(in.front(), *stretch.first_played_at + kPlayerStartMax) << "the first mark missing: " << where;
      } else {
        EXPECT_LE(in.front(), stretch.from + kMarkEvery + kMarkSeconds) << "the first mark missing: " << where;
      }
      EXPECT_GE(in.back(), stretch.to - kMarkEvery - kEdgeSeconds) << "the last mark missing: " << where;
      std::vector<double> misplaced;
      for (size_t k = 0; k < in.size(); ++k)
        if (std::abs(in[k] - in.front() - double(k) * kMarkEvery) > kMarkTolerance) misplaced.push_back(in[k]);
      EXPECT_TRUE(misplaced.empty()) << "marks off their place (or missing, or doubled) at " << listed(misplaced)
                                     << "; " << where;
    }
    const int other = 1 - source.channel;
    EXPECT_TRUE(mark_onsets(pcm, other, source.mark_hz).empty())
        << "the " << source.name << "'s marks in channel " << other << ": "
        << listed(mark_onsets(pcm, other, source.mark_hz));
  }
}

// Nothing of the foreign sound in either channel.
void expect_no_foreign_sound(const std::vector<int16_t>& pcm) {
  for (const Source& source : kSources)
    EXPECT_EQ(windows_holding(pcm, source.channel, source.foreign_hz), 0u)
        << "the sound played into the " << source.name << " after the Stop or during the pause is recorded";
}

double seconds_of(const std::vector<int16_t>& pcm) { return double(pcm.size() / 2) / kRate; }

// The first of a witness's marks (stereo; its left channel) off the grid of its first, as a
// reason; empty when all keep it. A mark cut by the witness's end is none.
std::string marks_lost(const std::vector<int16_t>& heard, const Source& source) {
  const std::vector<double> onsets = mark_onsets(heard, 0, source.mark_hz);
  if (onsets.empty()) return "it holds no mark";
  const double end = seconds_of(heard) - 2 * kMarkSeconds;
  for (size_t k = 1; k < onsets.size() && onsets[k] < end; ++k)
    if (std::abs(onsets[k] - onsets[0] - double(k) * kMarkEvery) > kMarkTolerance)
      return fmt::format("its mark at {:.4f} s is off the grid of its first, at {:.4f} s", onsets[k], onsets[0]);
  return {};
}

// Where a clip ends in audio of several, one after the other, may lie this far from the sum of
// their lengths: a block and a tolerance each.
double clip_slack(size_t clips) { return double(clips) * (kBlockSeconds + kLengthTolerance); }

// The audio of clips of these lengths one after the other (a recording and what was appended to
// it, or recordings in order): within each clip every mark k periods after the clip's first within
// a millisecond (the grid may break only where a clip ends, the time between two clips being no
// one's), and each clip holds its marks.
void expect_clips_in_place(const std::vector<int16_t>& pcm, const std::vector<double>& lengths) {
  std::vector<double> ends;
  double end = 0;
  for (double length : lengths) ends.push_back(end += length);
  const double slack = clip_slack(lengths.size());
  for (const Source& source : kSources) {
    const std::vector<double> onsets = mark_onsets(pcm, source.channel, source.mark_hz);
    const std::string all = described(pcm, source, onsets);
    std::vector<double> misplaced;
    for (size_t k = 1, first = 0; k < onsets.size(); ++k) {
      if (std::abs(onsets[k] - onsets[first] - double(k - first) * kMarkEvery) <= kMarkTolerance) continue;
      bool clip_ends = std::any_of(ends.begin(), ends.end(),
                                   [&](double e) { return e > onsets[k - 1] - slack && e < onsets[k] + slack; });
      if (!clip_ends) misplaced.push_back(onsets[k]);
      first = k;
    }
    EXPECT_TRUE(misplaced.empty()) << "marks off their place (or missing, or doubled) at " << listed(misplaced)
                                   << "; clips end at " << listed(ends) << "; " << all;
    for (size_t i = 0; i < ends.size(); ++i) {
      const double from = i == 0 ? 0 : ends[i - 1];
      auto held = std::count_if(onsets.begin(), onsets.end(),
                                [&](double t) { return t >= from - slack && t < ends[i] + slack; });
      EXPECT_GE(double(held), std::floor((lengths[i] - 2 * slack) / kMarkEvery))
          << "clip " << i + 1 << " of " << lengths[i] << " s lacks marks; clips end at " << listed(ends) << "; " << all;
    }
  }
}

void expect_length(const std::vector<int16_t>& pcm, double recorded, const std::string& what) {
  EXPECT_NEAR(seconds_of(pcm), recorded, kBlockSeconds + kLengthTolerance)
      << what << ": " << seconds_of(pcm) << " s decoded of " << recorded << " s recorded";
}

// A kept recording: its record and its audio, decoded.
struct Kept {
  std::string record;
  std::chrono::system_clock::time_point created_at;
  std::vector<int16_t> pcm;
};

class GtkCapture : public GtkRecorder {
 protected:
  // Starts build/vorn over fresh folders, with no sound playing yet; answers its tray once it
  // offers a start.
  std::optional<testing::TrayItem> start_quiet_program() {
    for (const Source& source : kSources) {
      make_sound(
          marked(source),
          fmt::format("{}*sin(2*PI*{}*t)+{}*sin(2*PI*{}*t)*lt(mod(t-{},{}),{})*gte(t,{})", kBedAmplitude, source.bed_hz,
                      kMarkAmplitude, source.mark_hz, kFirstMarkAt, kMarkEvery, kMarkSeconds, kFirstMarkAt),
          tone_seconds_);
      make_sound(foreign(source), fmt::format("{}*sin(2*PI*{}*t)", kForeignAmplitude, source.foreign_hz),
                 kForeignSeconds);
    }
    make_sound(dir_ / "quiet.wav", "0", tone_seconds_);
    if (HasFatalFailure()) return std::nullopt;
    keep_sinks_awake(server_);
    prepare_program_folders();
    start_witnesses();
    if (HasFatalFailure()) return std::nullopt;
    std::optional<testing::TrayItem> tray = start_vorn();
    if (!tray || tray_entry(*tray, "Start Recording") < 0) return std::nullopt;
    // The program comes up (its main page, the tray) before the first click, as a user's has.
    let_run(3);
    return tray;
  }

  // Silence into both sinks, from before the click on. An idle null sink renders in blocks of
  // two seconds (the longest latency, with no player asking for less), and a stream that opens on
  // its monitor hears nothing until the next block: what a player began meanwhile would be lost
  // before it reached the program. A player of its own keeps each sink at a player's latency,
  // as a sound card that is running is.
  void keep_sinks_awake(const std::string& server) {
    size_t i = 0;
    for (const Source& source : kSources)
      ASSERT_TRUE(quiet_[i++].start({"paplay", "-s", server, "--latency-msec=200",
                                     fmt::format("--device={}", source.sink), (dir_ / "quiet.wav").string()},
                                    environment_with({}), dir_ / "paplay.log"));
    // Until both play on the sound server.
    std::string listing;
    ASSERT_TRUE(wait_until([&] {
      return run("pactl -s " + server + " list short sink-inputs", &listing) &&
             std::count(listing.begin(), listing.end(), '\n') >= 2;
    })) << listing;
  }

  // The test's own PulseAudio daemon again, with the same sinks and sources, each sink kept awake
  // before the program can reconnect (it tries every quarter second): the daemon listens first on
  // a socket of the test's alone, and on the program's once the silence plays.
  void restart_pulse() {
    const fs::path runtime = pulse_folder_->path();
    const fs::path script = runtime / "restart.pa";
    std::ofstream(script) << "load-module module-null-sink sink_name=mic_sink rate=44100\n"
                          << "load-module module-null-sink sink_name=system_sink rate=44100\n"
                          << "load-module module-remap-source master=mic_sink.monitor source_name=test_mic "
                             "source_properties=device.description=TestMicrophone\n"
                          << "set-default-sink system_sink\n"
                          << "set-default-source test_mic\n"
                          << "load-module module-always-sink\n"
                          << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                          << (runtime / "setup").string() << "\n";
    auto env = environment_with({{"PULSE_RUNTIME_PATH", runtime.string()},
                                 {"PULSE_STATE_PATH", runtime.string()},
                                 {"HOME", (dir_ / "home").string()}});
    ASSERT_TRUE(pulse_.start({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
                              "--use-pid-file=no", "--disable-shm=yes", "-F", script.string()},
                             env, dir_ / "pulse.log"));
    const std::string setup = "unix:" + (runtime / "setup").string();
    ASSERT_TRUE(wait_until([&] { return run("pactl -s " + setup + " info >/dev/null 2>&1"); }))
        << read_text(dir_ / "pulse.log");
    ASSERT_NO_FATAL_FAILURE(keep_sinks_awake(setup));
    ASSERT_TRUE(run(fmt::format("pactl -s {} load-module module-native-protocol-unix auth-anonymous=1 socket={}", setup,
                                (runtime / "native").string())));
  }

  // What the program logged of the recording, for a case that failed.
  void TearDown() override {
    if (HasFailure()) {
      std::istringstream lines(log());
      std::printf("the program's log of the recording:\n");
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("recorder") || line.starts_with("page waveform") || line.starts_with("window waveform"))
          std::printf("  %s\n", line.c_str());
    }
    GtkRecorder::TearDown();
  }

  fs::path marked(const Source& source) { return dir_ / fmt::format("marked-{}.wav", source.sink); }
  fs::path foreign(const Source& source) { return dir_ / fmt::format("foreign-{}.wav", source.sink); }

  void make_sound(const fs::path& wav, const std::string& expression, double seconds) {
    ASSERT_TRUE(run(fmt::format("ffmpeg -v error -y -f lavfi -i \"aevalsrc='{}':s={}:d={}\" '{}'", expression, kRate,
                                seconds, wav.string())))
        << expression;
  }

  // Clicks the tray's entry as soon as it offers it; answers when the click went out.
  Clock::time_point click_now(const testing::TrayItem& tray, const std::string& text) {
    Clock::time_point at;
    // Clicked again when the menu was built anew between the reading and the click.
    bool clicked = wait_until([&] {
      int id = tray_entry(tray, text);
      at = Clock::now();
      return id >= 0 && testing::click_tray_entry(tray, id);
    });
    EXPECT_TRUE(clicked) << "no \"" << text << "\" to click\n" << log();
    return at;
  }

  // Both marked sounds, from now on; answers when their players were started.
  Clock::time_point play_marks() {
    Clock::time_point at = Clock::now();
    size_t i = 0;
    for (const Source& source : kSources)
      EXPECT_TRUE(marks_[i++].start({"paplay", "-s", server_, "--latency-msec=200",
                                     fmt::format("--device={}", source.sink), marked(source).string()},
                                    environment_with({}), dir_ / "paplay.log"));
    return at;
  }

  // The foreign sound into both sources, to its end.
  void play_foreign() {
    Child players[2];
    size_t i = 0;
    for (const Source& source : kSources)
      ASSERT_TRUE(players[i++].start({"paplay", "-s", server_, "--latency-msec=200",
                                      fmt::format("--device={}", source.sink), foreign(source).string()},
                                     environment_with({}), dir_ / "paplay.log"));
    for (Child& player : players) ASSERT_NE(player.signal_and_wait(0, testing::kGuardSeconds), -1);
  }

  // The web process that came up among the program's since `before` (the recorder's window has
  // one of its own, begun at the click); -1 when none came. With `hold` it is stopped the moment
  // it is seen, long before its page can be up.
  int new_web_process(const std::vector<int>& before, bool hold = false) {
    auto deadline = Clock::now() + std::chrono::duration<double>(testing::kGuardSeconds);
    while (Clock::now() < deadline) {
      for (int pid : testing::web_processes_under(vorn_.pid()))
        if (std::find(before.begin(), before.end(), pid) == before.end()) {
          if (hold) ::kill(pid, SIGSTOP);
          return pid;
        }
      // A poll of the process table without turning the loop (the test's own session answers on a
      // thread of its own), so that a held page is held within milliseconds of its process.
      ::usleep(hold ? 1000 : 20'000);
    }
    return -1;
  }

  // Until the recorder's page is up and has handed its first piece of the recording over.
  void await_page_up() {
    ASSERT_TRUE(wait_until([&] { return !files_under(dir_ / "root" / "drafts", ".mp3").empty(); })) << log();
  }

  // Turns the loop until `seconds` after `from`.
  static void run_until(Clock::time_point from, double seconds) {
    let_run(std::max(0.0, seconds - seconds_between(from, Clock::now())));
  }

  // The recordings in the vault, oldest first, once each is done and their audio, decoded, holds
  // `seconds` (the clips' time, less what a clip may lack: `clips` blocks and tolerances).
  std::vector<Kept> await_recordings(double seconds, size_t clips = 1) {
    std::vector<Kept> kept;
    double held = 0;
    bool all = wait_until([&] {
      kept.clear();
      held = 0;
      std::vector<std::string> records = recording_records();
      if (records.empty()) return false;
      for (const std::string& record : records) {
        if (record.find("\"status\": \"done\"") == std::string::npos) return false;
        auto at = record.find("\"audioFile\": \"");
        auto created = stamp_of(record, "createdAt");
        if (at == std::string::npos || !created) return false;
        at += 14;
        fs::path audio = dir_ / "root" / "vault" / "Attachments" / record.substr(at, record.find('"', at) - at);
        std::string decoded;
        // Read again when the audio was renamed after its title meanwhile.
        if (!run(fmt::format("ffmpeg -v quiet -i '{}' -f s16le -ac 2 -ar {} pipe:1", audio.string(), kRate), &decoded))
          return false;
        Kept one{record, *created, std::vector<int16_t>(decoded.size() / 2)};
        std::memcpy(one.pcm.data(), decoded.data(), one.pcm.size() * 2);
        held += seconds_of(one.pcm);
        kept.push_back(std::move(one));
      }
      // An append writes the audio, then the record: read between the two, they do not agree yet.
      for (const Kept& one : kept)
        if (std::abs(stored_seconds(one) - seconds_of(one.pcm)) > 1.0) return false;
      return held >= seconds - double(clips) * (kBlockSeconds + kLengthTolerance);
    });
    std::string records;
    for (const std::string& record : recording_records()) records += record + "\n";
    for (const fs::path& left : files_under(dir_ / "root" / "drafts", ".mp3"))
      records += fmt::format("a draft left: {} ({} bytes)\n", left.filename().string(), fs::file_size(left));
    EXPECT_TRUE(all) << held << " s of " << seconds << " s kept:\n" << records << log();
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.created_at < b.created_at; });
    return kept;
  }

  // The audio of the recordings one after the other.
  static std::vector<int16_t> joined(const std::vector<Kept>& kept) {
    std::vector<int16_t> pcm;
    for (const Kept& one : kept) pcm.insert(pcm.end(), one.pcm.begin(), one.pcm.end());
    return pcm;
  }

  // The recording's own stored duration (-1 when the record has none).
  static double stored_seconds(const Kept& kept) {
    auto at = kept.record.find("\"durationSeconds\": ");
    if (at == std::string::npos) return -1;
    return std::strtod(kept.record.c_str() + at + 19, nullptr);
  }

  // The recording's own stored duration against its audio.
  static void expect_stored_duration(const Kept& kept) {
    EXPECT_LE(std::abs(stored_seconds(kept) - seconds_of(kept.pcm)), 1.0) << kept.record;
  }

  // Why the parecords beside the program (begun with it) say the rig lost marks itself: a player
  // or the sound server that did not keep up on a loaded machine; empty when they kept them all.
  std::string rig_lost_marks() {
    std::array<std::vector<int16_t>, 2> heard = stop_witnesses();
    for (const Source& source : kSources)
      if (std::string lost = marks_lost(heard[size_t(source.channel)], source); !lost.empty())
        return fmt::format("the parecord beside the program lost sound itself ({}): {}", source.name, lost);
    return {};
  }

  // The tray offers a start and no stop: no capture runs.
  void expect_idle_tray(const testing::TrayItem& tray) {
    std::vector<std::string> labels;
    for (const auto& entry : testing::read_tray_menu(tray)) labels.push_back(entry.label);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Start Recording"), labels.end()) << log();
    EXPECT_EQ(std::find(labels.begin(), labels.end(), "Stop Recording"), labels.end()) << log();
  }

  Child quiet_[2], marks_[2];
};

// How the recorder's page is disturbed mid-recording.
enum class PageFault { kNone, kStopped, kKilled };

class GtkCaptureMarks : public GtkCapture, public ::testing::WithParamInterface<std::tuple<SoundServer, PageFault>> {
 protected:
  void SetUp() override {
    sound_server_ = std::get<0>(GetParam());
    GtkCapture::SetUp();
  }
};

std::string marks_case_name(const ::testing::TestParamInfo<std::tuple<SoundServer, PageFault>>& info) {
  constexpr const char* kFaults[] = {"Undisturbed", "PageStopped", "PageKilled"};
  return server_case_name({std::get<0>(info.param), info.index}) + "_" + kFaults[int(std::get<1>(info.param))];
}

// About 8 s of marked sound from 0.3 s after the click; the recorder's page, once up, stopped
// (SIGSTOP) for 3 s and let go on, or killed once (its window loads the page again, which goes on
// with the same recording): every mark there once and in its place, the length the clicks'.
TEST_P(GtkCaptureMarks, EveryMarkInItsPlace) {
  const PageFault fault = std::get<1>(GetParam());
  std::optional<testing::TrayItem> tray = start_quiet_program();
  ASSERT_TRUE(tray) << log();
  std::vector<int> before = testing::web_processes_under(vorn_.pid());
  Clock::time_point clicked = click_now(*tray, "Start Recording");
  let_run(kPlayAfterClick);
  Clock::time_point played = play_marks();
  const int page = new_web_process(before);
  ASSERT_GT(page, 0) << "no web process for the recorder\n" << log();
  ASSERT_NO_FATAL_FAILURE(await_page_up());
  if (fault == PageFault::kStopped) {
    ASSERT_EQ(::kill(page, SIGSTOP), 0);
    let_run(3);  // the page stands still that long
    ASSERT_EQ(::kill(page, SIGCONT), 0);
  } else if (fault == PageFault::kKilled) {
    ASSERT_EQ(::kill(page, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] {
      return log().find("window waveform: the page's process ended (crashed); reloading") != std::string::npos;
    })) << log();
  }
  // The rest of the 8 s, and 3 s at least after the page came back.
  run_until(Clock::now(), 3);
  run_until(clicked, 8);
  Clock::time_point stopped = click_now(*tray, "Stop Recording");
  const double recorded = seconds_between(clicked, stopped);
  std::vector<Kept> kept = await_recordings(recorded);
  if (std::string lost = rig_lost_marks(); !lost.empty()) GTEST_SKIP() << lost;
  ASSERT_EQ(kept.size(), 1u);
  const std::vector<int16_t>& pcm = kept[0].pcm;
  std::printf("marks: %.3f s recorded, %.3f s decoded; microphone marks at %s; system marks at %s\n", recorded,
              seconds_of(pcm), listed(mark_onsets(pcm, 0, kSources[0].mark_hz)).c_str(),
              listed(mark_onsets(pcm, 1, kSources[1].mark_hz)).c_str());
  expect_length(pcm, recorded, "the recording");
  expect_marks_in_place(pcm, {{0, seconds_of(pcm), seconds_between(clicked, played) + kFirstMarkAt}});
  expect_stored_duration(kept[0]);
}

INSTANTIATE_TEST_SUITE_P(Servers, GtkCaptureMarks,
                         ::testing::Combine(::testing::Values(SoundServer::kPulseAudio, SoundServer::kPipeWire),
                                            ::testing::Values(PageFault::kNone, PageFault::kStopped)),
                         marks_case_name);
// A killed page's successor goes on from where the frames its predecessor handed over end (its
// encoder held the last few milliseconds it was fed, never handed over).
INSTANTIATE_TEST_SUITE_P(KilledPage, GtkCaptureMarks,
                         ::testing::Combine(::testing::Values(SoundServer::kPulseAudio, SoundServer::kPipeWire),
                                            ::testing::Values(PageFault::kKilled)),
                         marks_case_name);

// A Stop before the recorder's page is up: 0.1 s after the click (the marked sound already
// playing), or 5 s after it while the page is held back (its web process stopped as it came up, as
// on a busy machine). The page that comes up then saves what was heard before the Stop, as any
// recording, and records nothing after it: the sound played after the Stop is in no recording, and
// the tray stays idle.
struct EarlyStop {
  const char* name;
  double stop_after;  // seconds from the click
  bool hold_page;
};

class GtkCaptureEarlyStop : public GtkCapture, public ::testing::WithParamInterface<EarlyStop> {};

TEST_P(GtkCaptureEarlyStop, NothingAfterTheStop) {
  const EarlyStop stop = GetParam();
  const bool before_click = stop.stop_after < kPlayAfterClick;
  std::optional<testing::TrayItem> tray = start_quiet_program();
  ASSERT_TRUE(tray) << log();
  std::optional<Clock::time_point> played;
  if (before_click) {
    played = play_marks();
    let_run(1);  // the sound reaches the sources
  }
  std::vector<int> before = testing::web_processes_under(vorn_.pid());
  Clock::time_point clicked = click_now(*tray, "Start Recording");
  int page = -1;
  if (stop.hold_page) {
    page = new_web_process(before, true);
    ASSERT_GT(page, 0) << "no web process for the recorder\n" << log();
  }
  if (!before_click) {
    run_until(clicked, kPlayAfterClick);
    played = play_marks();
  }
  run_until(clicked, stop.stop_after);
  Clock::time_point stopped = click_now(*tray, "Stop Recording");
  ASSERT_GE(tray_entry(*tray, "Start Recording"), 0) << log();
  ASSERT_NO_FATAL_FAILURE(play_foreign());
  if (page > 0) {
    ASSERT_EQ(::kill(page, SIGCONT), 0);
  }
  const double recorded = seconds_between(clicked, stopped);
  std::vector<Kept> kept = await_recordings(recorded);
  if (std::string lost = rig_lost_marks(); !lost.empty()) GTEST_SKIP() << lost;
  ASSERT_EQ(kept.size(), 1u);
  const std::vector<int16_t>& pcm = kept[0].pcm;
  std::printf("%s: %.3f s recorded, %.3f s decoded\n", stop.name, recorded, seconds_of(pcm));
  expect_length(pcm, recorded, "the recording stopped early");
  expect_no_foreign_sound(pcm);
  if (before_click) {
    // Too short for a mark: the tone under them is kept.
    for (const Source& source : kSources) {
      double level = window_amplitude(pcm, source.channel, source.bed_hz, 0, pcm.size() / 2);
      std::printf("  the %s's tone at %.4f of %.4f\n", source.name, level, kBedAmplitude);
      EXPECT_GE(level, kBedAmplitude / 4) << "the " << source.name << " heard before the Stop is not kept";
    }
  } else {
    expect_marks_in_place(pcm, {{0, recorded, seconds_between(clicked, *played) + kFirstMarkAt}});
  }
  // The saved page's window went, and the program records no more.
  expect_idle_tray(*tray);
}

INSTANTIATE_TEST_SUITE_P(Stops, GtkCaptureEarlyStop,
                         ::testing::Values(EarlyStop{"StopJustAfterTheClick", 0.1, false},
                                           EarlyStop{"StopWhileThePageIsHeldBack", 5.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Pause from the tray while the page is held back is honoured by the capture itself: what is
// played during the pause is not recorded, what comes before and after it is, each stretch's marks
// in place, and the recording is as long as the unpaused time.
TEST_F(GtkCapture, APauseBeforeThePageIsUpIsHonoured) {
  std::optional<testing::TrayItem> tray = start_quiet_program();
  ASSERT_TRUE(tray) << log();
  std::vector<int> before = testing::web_processes_under(vorn_.pid());
  Clock::time_point clicked = click_now(*tray, "Start Recording");
  const int page = new_web_process(before, true);
  ASSERT_GT(page, 0) << "no web process for the recorder\n" << log();
  run_until(clicked, kPlayAfterClick);
  Clock::time_point played = play_marks();
  run_until(clicked, 2.0);
  Clock::time_point paused = click_now(*tray, "Pause Recording");
  ASSERT_GE(tray_entry(*tray, "Resume Recording"), 0) << log();
  ASSERT_NO_FATAL_FAILURE(play_foreign());
  Clock::time_point resumed = click_now(*tray, "Resume Recording");
  ASSERT_EQ(::kill(page, SIGCONT), 0);
  ASSERT_NO_FATAL_FAILURE(await_page_up());
  run_until(resumed, 3);
  Clock::time_point stopped = click_now(*tray, "Stop Recording");
  const double before_pause = seconds_between(clicked, paused);
  const double recorded = before_pause + seconds_between(resumed, stopped);
  std::vector<Kept> kept = await_recordings(recorded);
  if (std::string lost = rig_lost_marks(); !lost.empty()) GTEST_SKIP() << lost;
  ASSERT_EQ(kept.size(), 1u);
  const std::vector<int16_t>& pcm = kept[0].pcm;
  std::printf("a pause before the page: %.3f s recorded (%.3f s paused), %.3f s decoded\n", recorded,
              seconds_between(paused, resumed), seconds_of(pcm));
  // Two more clicks, each with its own way over the bus.
  EXPECT_NEAR(seconds_of(pcm), recorded, kBlockSeconds + 2 * kLengthTolerance) << "decoded against recorded";
  expect_no_foreign_sound(pcm);
  expect_marks_in_place(pcm, {{0, before_pause, seconds_between(clicked, played) + kFirstMarkAt},
                              {before_pause, seconds_of(pcm), std::nullopt}});
}

// A Start 0.2 s after a Stop begins the next recording while the last one saves: both are kept,
// each with its own sound and as long as its own clicks, as two recordings or as one with the
// second appended (a start within minutes of the last recording's end appends to it once that
// one is done).
TEST_F(GtkCapture, AStartJustAfterAStopMakesASecondRecording) {
  std::optional<testing::TrayItem> tray = start_quiet_program();
  ASSERT_TRUE(tray) << log();
  Clock::time_point first = click_now(*tray, "Start Recording");
  let_run(kPlayAfterClick);
  Clock::time_point played = play_marks();
  ASSERT_NO_FATAL_FAILURE(await_page_up());
  run_until(first, 4);
  Clock::time_point first_stopped = click_now(*tray, "Stop Recording");
  let_run(0.2);
  Clock::time_point second = click_now(*tray, "Start Recording");
  ASSERT_GE(tray_entry(*tray, "Stop Recording"), 0) << log();
  run_until(second, 4);
  Clock::time_point second_stopped = click_now(*tray, "Stop Recording");
  const std::vector<double> recorded = {seconds_between(first, first_stopped), seconds_between(second, second_stopped)};
  std::vector<Kept> kept = await_recordings(recorded[0] + recorded[1], 2);
  if (std::string lost = rig_lost_marks(); !lost.empty()) GTEST_SKIP() << lost;
  ASSERT_FALSE(kept.empty());
  const std::vector<int16_t> pcm = joined(kept);
  std::printf("a start just after a stop: %.3f s and %.3f s recorded, %zu recording(s) of %.3f s\n", recorded[0],
              recorded[1], kept.size(), seconds_of(pcm));
  EXPECT_NEAR(seconds_of(pcm), recorded[0] + recorded[1], clip_slack(2)) << "decoded against recorded";
  expect_clips_in_place(pcm, recorded);
  // The first recording's first mark where it was played.
  expect_marks_in_place(pcm, {{0, recorded[0] - clip_slack(1), seconds_between(first, played) + kFirstMarkAt}});
  for (const Kept& one : kept) expect_stored_duration(one);
}

// Ten recordings of 2 s, each started as soon as the tray offers it after the last one's Stop:
// the ten kept (as recordings or appended), each as long as its clicks. A page that sends its first
// piece only seconds after it began has handed nothing over when the next Start comes.
TEST_F(GtkCapture, TenStartAndStopCyclesKeepTenRecordings) {
  constexpr int kCycles = 10;
  std::optional<testing::TrayItem> tray = start_quiet_program();
  ASSERT_TRUE(tray) << log();
  play_marks();
  std::vector<double> recorded;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Clock::time_point started = click_now(*tray, "Start Recording");
    ASSERT_GE(tray_entry(*tray, "Stop Recording"), 0) << log();
    run_until(started, 2);
    recorded.push_back(seconds_between(started, click_now(*tray, "Stop Recording")));
  }
  double total = 0;
  for (double seconds : recorded) total += seconds;
  std::vector<Kept> kept = await_recordings(total, kCycles);
  if (std::string lost = rig_lost_marks(); !lost.empty()) GTEST_SKIP() << lost;
  ASSERT_FALSE(kept.empty());
  const std::vector<int16_t> pcm = joined(kept);
  std::printf("ten cycles: %.3f s recorded, %zu recording(s) of %.3f s\n", total, kept.size(), seconds_of(pcm));
  EXPECT_NEAR(seconds_of(pcm), total, clip_slack(kCycles)) << "decoded against recorded";
  expect_clips_in_place(pcm, recorded);
  for (const Kept& one : kept) expect_stored_duration(one);
}

// The sound server killed 3 s into a recording and started again a second later (the same socket,
// sinks and sources): both sources are back within 2 s of it, the time it was away is silence of
// its length (the marks after it at their place by the clock), and the user is told, by a desktop
// notification and in the log.
TEST_F(GtkCapture, ASoundServerThatRestartsCostsOnlyTheTimeItWasAway) {
  std::optional<testing::TrayItem> tray = start_quiet_program();
  ASSERT_TRUE(tray) << log();
  const size_t notified = desktop().session->notifications().size();
  Clock::time_point clicked = click_now(*tray, "Start Recording");
  let_run(kPlayAfterClick);
  Clock::time_point played = play_marks();
  ASSERT_NO_FATAL_FAILURE(await_page_up());
  run_until(clicked, 3);
  Clock::time_point killed = Clock::now();
  ASSERT_NE(pulse_.signal_and_wait(SIGKILL, testing::kGuardSeconds), -1);
  for (Child& player : quiet_) player.stop();
  for (Child& player : marks_) player.stop();
  let_run(1);  // the server stays away that long
  ASSERT_NO_FATAL_FAILURE(restart_pulse());
  Clock::time_point up = Clock::now();
  ASSERT_TRUE(wait_until([&] { return log().find("recorder: the sound server is back") != std::string::npos; }))
      << log();
  const double back_after = seconds_between(up, Clock::now());
  // The marks again once the sources carry sound: a restarted daemon gives a new record stream
  // nothing for a second or two, a parecord of the same sources as well as the program.
  Child witnesses[2];
  const std::string heard[] = {mic_source_, system_sink_ + ".monitor"};
  for (size_t i = 0; i < 2; ++i)
    ASSERT_TRUE(witnesses[i].start({"parecord", "-s", server_, "-d", heard[i], "--raw", "--latency-msec=20",
                                    (dir_ / fmt::format("witness-{}.raw", i)).string()},
                                   environment_with({}), dir_ / "parecord.log"));
  ASSERT_TRUE(wait_until([&] {
    std::error_code missing;
    for (size_t i = 0; i < 2; ++i)
      if (fs::file_size(dir_ / fmt::format("witness-{}.raw", i), missing) == 0 || missing) return false;
    return true;
  })) << "the restarted sound server's sources carry no sound";
  const double sources_after = seconds_between(up, Clock::now());
  Clock::time_point played_again = play_marks();
  auto told = [&] {
    std::vector<testing::ShownNotification> shown = desktop().session->notifications();
    for (size_t i = notified; i < shown.size(); ++i)
      if (shown[i].summary == "Sound was missed") return true;
    return false;
  };
  EXPECT_TRUE(wait_until(told)) << log();
  run_until(played_again, 4);
  Clock::time_point stopped = click_now(*tray, "Stop Recording");
  const double recorded = seconds_between(clicked, stopped);
  std::vector<Kept> kept = await_recordings(recorded);
  if (std::string lost = rig_lost_marks(); !lost.empty()) GTEST_SKIP() << lost;
  ASSERT_EQ(kept.size(), 1u);
  const std::vector<int16_t>& pcm = kept[0].pcm;
  const double lost_at = seconds_between(clicked, killed), again_at = seconds_between(clicked, played_again);
  std::printf(
      "a sound server restart: away %.3f s, both sources back %.3f s after it, sound in them %.3f s after it; "
      "%.3f s recorded, %.3f s decoded\n",
      seconds_between(killed, up), back_after, sources_after, recorded, seconds_of(pcm));
  EXPECT_LE(back_after, kBackWithinSeconds) << log();
  expect_length(pcm, recorded, "the recording over the restart");
  expect_marks_in_place(pcm, {{0, lost_at, seconds_between(clicked, played) + kFirstMarkAt},
                              {again_at, seconds_of(pcm), again_at + kFirstMarkAt}});
  // From the loss until the sound played again, silence in both channels (the MP3's frames at
  // either end aside).
  int loudest = 0;
  for (size_t f = size_t((lost_at + 0.1) * kRate); f < size_t((again_at - 0.05) * kRate) && 2 * f + 1 < pcm.size(); ++f)
    loudest = std::max({loudest, std::abs(int(pcm[2 * f])), std::abs(int(pcm[2 * f + 1]))});
  EXPECT_LE(loudest, 64) << "sound while the sound server was away";
  std::string lines = log();
  EXPECT_EQ(lines.find("WASAPI"), std::string::npos) << lines;
}

}  // namespace
}  // namespace vorn::host::gtk_test
