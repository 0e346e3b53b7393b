// The recorder road in the real web view: build/vorn on the GTK host under Xvfb, on the
// test desktop's private session bus, against a sound server of this test's own with two null
// sinks (a PulseAudio daemon; the road is also run on pipewire-pulse, which most desktops run). A 440 Hz tone plays
// into "mic_sink", whose monitor is the default source (the microphone, remapped: the web view lists no monitor
// sources); a 1 kHz tone plays into "system_sink", the default sink (the system sound). The recording starts and stops
// from the tray over D-Bus; the vault then holds a stereo MP3 with the microphone left and the system sound right, as
// long as the time recorded, and its note.
#include "tests/integration/gtk_recorder_fixture.h"

namespace vorn::host::gtk_test {
namespace {

TEST_P(GtkRecorderOnServers, RecordsMicrophoneLeftAndSystemSoundRightFromTheTray) {
  std::optional<testing::TrayItem> tray = start_program();
  ASSERT_TRUE(tray) << log();
  ASSERT_NO_FATAL_FAILURE(start_witnesses());
  ASSERT_TRUE(click(*tray, "Start Recording")) << log();
  // The tray turns to "Stop Recording" as soon as the recorder window opens; the capture
  // itself begins once the page has its sources, and the recording's record keeps when.
  ASSERT_GE(tray_entry(*tray, "Stop Recording"), 0) << log();
  ASSERT_TRUE(wait_until([&] { return program_records(); })) << log();
  auto audio_seen = std::chrono::system_clock::now();
  // Ten seconds from when the recorder's page plays into the sound server: at least six of them
  // recorded.
  let_run(10);
  ASSERT_TRUE(click(*tray, "Stop Recording")) << log();  // the menu may have been built again since
  auto stopped = std::chrono::system_clock::now();

  std::vector<int16_t> pcm;
  ASSERT_NO_FATAL_FAILURE(await_recording(pcm));
  if (std::string lost = rig_lost_tones(); !lost.empty()) GTEST_SKIP() << lost;
  expect_the_time_recorded(pcm, audio_seen, stopped);
  expect_microphone_left_and_system_right(pcm);
}

INSTANTIATE_TEST_SUITE_P(Servers, GtkRecorderOnServers,
                         ::testing::Values(SoundServer::kPulseAudio, SoundServer::kPipeWire), server_case_name);
// The silent 50 ms stretches of one channel of interleaved samples (of `channels`) from its first
// sound to `end` frames before its end: runs of frames none of which reaches a tenth of the tone
// played, as "at:seconds" texts.
std::vector<std::string> silent_stretches(const std::vector<int16_t>& samples, int channels, int channel,
                                          size_t end = 0) {
  const int floor = int(kToneAmplitude * 32767 / 10);
  const size_t frames = samples.size() / size_t(channels), stretch = kRate / 20;
  auto quiet = [&](size_t frame) { return std::abs(samples[frame * size_t(channels) + size_t(channel)]) < floor; };
  size_t first = 0;
  while (first < frames && quiet(first)) ++first;
  std::vector<std::string> out;
  size_t run_from = 0;
  bool in_run = false;
  for (size_t frame = first; frame + end < frames; ++frame) {
    if (quiet(frame) && !in_run) run_from = frame, in_run = true;
    if (!quiet(frame) && in_run) {
      if (frame - run_from >= stretch)
        out.push_back(fmt::format("{:.3f}:{:.3f}", double(run_from) / kRate, double(frame - run_from) / kRate));
      in_run = false;
    }
  }
  if (in_run && frames - end - run_from >= stretch)
    out.push_back(fmt::format("{:.3f}:{:.3f}", double(run_from) / kRate, double(frames - end - run_from) / kRate));
  return out;
}

// While the program records, its user-interface thread, through which the system sound reaches
// the page, stands still for 0.3 s three times (as while another X client holds a server grab: a
// screenshot tool reading the screen, a menu): the recording still has every moment of both tones
// that a `parecord` of the same source run beside it has, and is as long as the time recorded,
// within a block.
class GtkRecorderStalls : public GtkRecorder {
 protected:
  void stalls_cost_no_sound();
};

class GtkRecorderStallsOnPipewire : public GtkRecorderStalls {
 protected:
  void SetUp() override {
    sound_server_ = SoundServer::kPipeWire;
    GtkRecorderStalls::SetUp();
  }
};

void GtkRecorderStalls::stalls_cost_no_sound() {
  std::optional<testing::TrayItem> tray = start_program();
  ASSERT_TRUE(tray) << log();
  Child microphone_beside, system_beside;
  for (auto [child, source] :
       {std::pair{&microphone_beside, mic_source_}, std::pair{&system_beside, system_sink_ + ".monitor"}})
    ASSERT_TRUE(child->start({"parecord", "-s", server_, "-d", source, "--raw", "--format=s16le", "--channels=1",
                              fmt::format("--rate={}", kRate), (dir_ / fmt::format("{}.raw", source)).string()},
                             environment_with({}), dir_ / "parecord.log"));
  ASSERT_NO_FATAL_FAILURE(record_for(*tray, 3));
  for (int grab = 0; grab < 3; ++grab) {
    ASSERT_EQ(::kill(vorn_.pid(), SIGUSR2), 0);
    let_run(2.5);
  }
  ASSERT_TRUE(click(*tray, "Stop Recording")) << log();
  auto stopped = std::chrono::system_clock::now();
  std::vector<int16_t> pcm;
  ASSERT_NO_FATAL_FAILURE(await_recording(pcm));
  microphone_beside.stop();
  system_beside.stop();

  double recorded = seconds_recorded_until(stopped);
  double decoded = double(pcm.size() / 2) / kRate;
  std::printf("stalls: %.3f s recorded, %.3f s decoded; %s\n", recorded, decoded, profiles(pcm).c_str());
  EXPECT_GE(recorded, 10.0);
  EXPECT_GE(decoded, recorded - 4096.0 / kRate) << log();
  // Longer only by what the capture delivered late and the stop's drain took (at most a second).
  EXPECT_LE(decoded, recorded + 1.2) << log();
  // The witnesses first: a `parecord` that lost sound itself (a machine too busy for the rig) says
  // nothing of the program, and the case is skipped with the reason rather than failed.
  const std::vector<std::pair<int, std::string>> sources = {{0, mic_source_}, {1, system_sink_ + ".monitor"}};
  for (const auto& [channel, source] : sources) {
    // The parecord is cut off by its end; the recording's last frame is the encoder's.
    std::vector<std::string> lost =
        silent_stretches(read_samples(dir_ / fmt::format("{}.raw", source)), 1, 0, kRate / 10);
    if (!lost.empty()) GTEST_SKIP() << "the parecord beside " << source << " lost sound itself: " << lost.front();
  }
  for (const auto& [channel, source] : sources)
    EXPECT_EQ(silent_stretches(pcm, 2, channel, kRate / 20), std::vector<std::string>{})
        << "channel " << channel << " (" << source << "); " << log();
}

TEST_F(GtkRecorderStalls, AStalledUserInterfaceThreadCostsNoSound) { stalls_cost_no_sound(); }

TEST_F(GtkRecorderStallsOnPipewire, AStalledUserInterfaceThreadCostsNoSound) { stalls_cost_no_sound(); }

// A recorder page stopped for 30 s (a machine under memory pressure, a hung page) loses nothing:
// the back end captured on meanwhile and feeds it all once the page runs again, and the
// recording's record says as long as its audio is.
TEST_F(GtkRecorder, AStoppedRecorderPageLosesNothingOfTheRecording) {
  std::optional<testing::TrayItem> tray = start_program();
  ASSERT_TRUE(tray) << log();
  ASSERT_NO_FATAL_FAILURE(start_witnesses());
  ASSERT_NO_FATAL_FAILURE(record_for(*tray, 3));
  const int recorder = await_recorder_process();
  ASSERT_GT(recorder, 0) << log();
  ASSERT_EQ(::kill(recorder, SIGSTOP), 0);
  let_run(30);
  ASSERT_EQ(::kill(recorder, SIGCONT), 0);
  let_run(4);
  ASSERT_TRUE(click(*tray, "Stop Recording")) << log();
  auto stopped = std::chrono::system_clock::now();
  std::vector<int16_t> pcm;
  ASSERT_NO_FATAL_FAILURE(await_recording(pcm));
  if (std::string lost = rig_lost_tones(); !lost.empty()) GTEST_SKIP() << lost;

  double recorded = seconds_recorded_until(stopped);
  double decoded = double(pcm.size() / 2) / kRate;
  auto records = recording_records();
  ASSERT_EQ(records.size(), 1u);
  auto at = records[0].find("\"durationSeconds\": ");
  ASSERT_NE(at, std::string::npos) << records[0];
  double stored = std::strtod(records[0].c_str() + at + 19, nullptr);
  std::printf("a stopped page: %.2f s recorded, %.2f s decoded, %.0f s in the record; %s\n", recorded, decoded, stored,
              profiles(pcm).c_str());
  EXPECT_GE(recorded, 36.0);
  EXPECT_GE(decoded, recorded - 0.3) << "the stopped page's time is in the recording\n" << log();
  EXPECT_LE(decoded, recorded + 0.5);
  EXPECT_LE(std::abs(stored - decoded), 1.0 + 4096.0 / kRate) << records[0];
  expect_microphone_left_and_system_right(pcm);
  EXPECT_EQ(log().find("could not be captured"), std::string::npos) << log();
}

// A quit by SIGTERM (what a logout or a shutdown sends) stops the open recording as the tray
// would and ends only once its audio is in the vault: all of it but the last second, and the
// next start lists it (its transcription, cut off by the quit, marked for the retry).
TEST_F(GtkRecorder, ASigtermQuitSavesTheRecordingFirst) {
  std::optional<testing::TrayItem> tray = start_program();
  ASSERT_TRUE(tray) << log();
  ASSERT_NO_FATAL_FAILURE(record_for(*tray, 16));
  auto ended = std::chrono::system_clock::now();
  int status = vorn_.signal_and_wait(SIGTERM, testing::kGuardSeconds);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << log();
  EXPECT_NE(log().find("quit: the open recording is saved"), std::string::npos) << log();

  double recorded = seconds_recorded_until(ended);
  double kept = seconds_of_the_recording();
  std::printf("SIGTERM: %.2f s recorded, %.2f s kept\n", recorded, kept);
  EXPECT_GE(recorded, 15.0);
  EXPECT_GE(kept, recorded - 1.0) << log();
  EXPECT_TRUE(files_under(dir_ / "root" / "drafts", ".mp3").empty()) << "the draft outlived its recording";

  ASSERT_TRUE(start_vorn()) << log();
  ASSERT_TRUE(wait_until([&] {
    auto records = recording_records();
    return records.size() == 1 && (records[0].find("\"status\": \"failed\"") != std::string::npos ||
                                   records[0].find("\"status\": \"done\"") != std::string::npos);
  })) << log();
}

// A kill (a crash, the OOM killer, a power cut alike) leaves the draft; the next start makes it
// a failed recording of its own, all but the last seconds the page had not handed over yet.
TEST_F(GtkRecorder, AKilledProgramsRecordingIsThereAtTheNextStart) {
  std::optional<testing::TrayItem> tray = start_program();
  ASSERT_TRUE(tray) << log();
  ASSERT_NO_FATAL_FAILURE(record_for(*tray, 16));
  auto ended = std::chrono::system_clock::now();
  ASSERT_NE(vorn_.signal_and_wait(SIGKILL, testing::kGuardSeconds), -1);
  double recorded = seconds_recorded_until(ended);
  EXPECT_TRUE(files_under(dir_ / "root" / "vault" / "Attachments", ".mp3").empty());

  ASSERT_TRUE(start_vorn()) << log();
  double kept = seconds_of_the_recording();
  std::printf("SIGKILL: %.2f s recorded, %.2f s kept at the next start\n", recorded, kept);
  EXPECT_GE(recorded, 15.0);
  EXPECT_GE(kept, recorded - 3.0) << log();
  auto records = recording_records();
  ASSERT_EQ(records.size(), 1u) << log();
  EXPECT_NE(records[0].find("\"status\": \"failed\""), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("recording interrupted"), std::string::npos) << records[0];
  EXPECT_TRUE(files_under(dir_ / "root" / "drafts", ".mp3").empty()) << log();
}

// The recorder's page runs in a web process of its own. When the ordinary windows' process
// dies the recording goes on untouched. When the recorder's own dies its window loads the page
// again, and the page goes on with the same recording: the new page puts what the lost one handed
// over first, and the back end, whose capture went on, feeds it from the last frame the lost one
// handed over. One recording at the stop, with the system sound too, missing at most the
// encoder's last frames of the lost page.
TEST_F(GtkRecorder, AWebProcessThatEndsTakesNoRecordingWithIt) {
  std::optional<testing::TrayItem> tray = start_program();
  ASSERT_TRUE(tray) << log();
  ASSERT_NO_FATAL_FAILURE(start_witnesses());
  ASSERT_TRUE(click(*tray, "Start Recording")) << log();
  const int recorder = await_recorder_process();
  ASSERT_GT(recorder, 0) << "no recorder page handed its audio over\n" << log();
  let_run(5);

  std::vector<int> ordinary = testing::web_processes_under(vorn_.pid());
  std::erase(ordinary, recorder);
  ASSERT_FALSE(ordinary.empty()) << "the recorder shares its web process";
  for (int pid : ordinary) ::kill(pid, SIGKILL);
  // Which of the ordinary windows tells first depends on the order their views hear of it.
  ASSERT_TRUE(wait_until([&] {
    std::string lines = log();
    return lines.find("window main: the page's process ended (crashed)") != std::string::npos ||
           lines.find("window settings: the page's process ended (crashed)") != std::string::npos;
  })) << log();
  let_run(2);
  EXPECT_EQ(log().find("window waveform:"), std::string::npos) << "the recorder went with the other windows";
  ASSERT_TRUE(wait_until([&] { return draft_started_at().has_value(); })) << log();
  auto draft_bytes = [&] {
    uintmax_t bytes = 0;
    for (const auto& file : files_under(dir_ / "root" / "drafts", ".mp3")) {
      std::error_code error;
      bytes += fs::file_size(file, error);
    }
    return bytes;
  };
  const uintmax_t handed = draft_bytes();
  ASSERT_TRUE(wait_until([&] { return draft_bytes() > handed; })) << log();
  ::kill(recorder, SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    return log().find("window waveform: the page's process ended (crashed); reloading") != std::string::npos;
  })) << log();
  // The page loaded again records, in a process of its own again.
  ASSERT_TRUE(wait_until([&] {
    int again = testing::newest_process(testing::web_processes_under(vorn_.pid()));
    return again > 0 && again != recorder;
  })) << log();
  let_run(8);
  ASSERT_TRUE(click(*tray, "Stop Recording")) << log();
  auto stopped = std::chrono::system_clock::now();

  std::vector<int16_t> pcm;
  ASSERT_NO_FATAL_FAILURE(await_recording(pcm));
  if (std::string lost = rig_lost_tones(); !lost.empty()) GTEST_SKIP() << lost;
  EXPECT_EQ(recording_records().size(), 1u) << log();
  double recorded = seconds_recorded_until(stopped);
  double decoded = double(pcm.size() / 2) / kRate;
  std::printf("the recorder's web process killed: %.2f s recorded, %.2f s in the one recording; %s\n", recorded,
              decoded, profiles(pcm).c_str());
  // The back end fed the new page from the last frame the lost one handed over: at most the
  // encoder's last frames and a block are lost.
  EXPECT_GE(decoded, recorded - 0.3) << log();
  EXPECT_LE(decoded, recorded + 0.5);
  // Both sources come back, each on its side, the microphone at its level throughout.
  expect_microphone_left_and_system_right(pcm);
  EXPECT_EQ(log().find("System audio capture already running"), std::string::npos) << log();
}

// Dragging the pill by its handle with the pointer, as a hand does (X test events into the
// real web view), moves its window by the pointer's motion while the button is held, from
// wherever the host has it; let go, it stays there, on the screen.
TEST_F(GtkRecorder, DraggingThePillMovesItByThePointersMotion) {
  std::optional<testing::TrayItem> tray = start_program();
  ASSERT_TRUE(tray) << log();
  ASSERT_TRUE(click(*tray, "Start Recording")) << log();
  // The page is up, and its handle listens, once it hands its audio over.
  ASSERT_TRUE(wait_until([&] { return draft_started_at().has_value(); })) << log();
  ScreenRect placed;
  ASSERT_TRUE(wait_until([&] { return find_window_of(vorn_.pid(), kPillWidth, kPillHeight, placed); }))
      << "no pill on the screen\n"
      << log();
  const ScreenRect screen = screen_size();
  auto on_screen = [&](const ScreenRect& r) {
    return r.x >= 0 && r.y >= 0 && r.x + r.width <= screen.width && r.y + r.height <= screen.height;
  };
  ASSERT_TRUE(on_screen(placed)) << "placed at (" << placed.x << ", " << placed.y << ")";

  auto settle = [] { let_run(0.03); };
  ScreenRect now = placed;
  auto moved_by = [&](int dx, int dy) {
    return wait_until([&] {
      return find_window_of(vorn_.pid(), kPillWidth, kPillHeight, now) && std::abs(now.x - (placed.x + dx)) <= 2 &&
             std::abs(now.y - (placed.y + dy)) <= 2;
    });
  };
  const int press_x = placed.x + kHandleX, press_y = placed.y + kHandleY;
  pointer_to(press_x, press_y);
  settle();
  press_first_button();
  settle();
  // Two legs of one drag, the button held throughout: the window follows each.
  struct Leg {
    int dx, dy;  // the pointer's place from the press
  };
  int at_x = press_x, at_y = press_y;
  for (Leg leg : {Leg{-120, 70}, Leg{-260, -40}}) {
    move_pointer_in_steps(at_x, at_y, press_x + leg.dx, press_y + leg.dy, 8, settle);
    at_x = press_x + leg.dx;
    at_y = press_y + leg.dy;
    EXPECT_TRUE(moved_by(leg.dx, leg.dy))
        << "the pointer moved by (" << leg.dx << ", " << leg.dy << "); the pill from (" << placed.x << ", " << placed.y
        << ") to (" << now.x << ", " << now.y << ")";
  }
  release_first_button();
  // Let go, the pill no longer follows the pointer.
  move_pointer_in_steps(at_x, at_y, at_x + 60, at_y + 60, 4, settle);
  let_run(0.5);
  ASSERT_TRUE(find_window_of(vorn_.pid(), kPillWidth, kPillHeight, now));
  EXPECT_LE(std::abs(now.x - (placed.x - 260)), 2) << now.x;
  EXPECT_LE(std::abs(now.y - (placed.y - 40)), 2) << now.y;
  EXPECT_TRUE(on_screen(now)) << "the pill at (" << now.x << ", " << now.y << ")";
}

}  // namespace
}  // namespace vorn::host::gtk_test
