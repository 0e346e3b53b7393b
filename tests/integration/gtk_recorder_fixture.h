#pragma once
// The recorder road in the real web view, for the tests and the benchmark: build/vorn on the GTK
// host under Xvfb, on the test desktop's private session bus, against a sound server of its own
// (a PulseAudio daemon, or pipewire-pulse with pipewire and WirePlumber) with two null sinks. A 440 Hz tone plays into
// "mic_sink", whose monitor is the default source (the microphone, remapped: the web view lists no monitor sources); a
// 1 kHz tone plays into "system_sink", the default sink (the system sound). The recording starts and stops from the
// tray over D-Bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "tests/integration/gtk_host_fixture.h"
#include "tests/integration/gtk_pointer.h"
#include "tests/integration/gtk_test_support.h"
#include "tests/support/missing_tool.h"
#include "tests/support/socket_folder.h"

extern char** environ;

namespace vorn::host::gtk_test {
namespace {

using testing::wait_until;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 44100;
// Each tone is played at an eighth of full scale.
constexpr double kToneAmplitude = 0.125;
// The microphone's level in the recording: each second within this fraction of the amplitude
// played (the MP3 coding alone takes about 5 %), a doubled gain or a mix that halves fails it.
constexpr double kLevelTolerance = 0.15;
// The windows of a second (20 ms each, 8.8 periods of 440 Hz) in which the microphone's tone may
// be at half its amplitude or less: a jump of the tone's phase (a splice in the capture) takes
// one. The first 100 ms of a recording are not counted: they hold the encoder's delay and the
// capture's onset, whose first samples come in pieces.
constexpr int kWindowsPerSecond = 50;
constexpr int kWeakWindowsAllowed = 3;
constexpr int kOnsetWindows = 5;
// The recorder pill's window (its logical size, at a scale of one) and, in it, a point of its
// drag handle: the dots at the pill's foot.
constexpr int kPillWidth = 92, kPillHeight = 284;
constexpr int kHandleX = 46, kHandleY = 249;
// How long a SIGUSR2 holds the program's user-interface thread.
constexpr int kUiStallMs = 300;

// A child process of the test, ended (TERM, then KILL) when this goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int failed = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) pid_ = -1;
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  // Sends the signal and waits up to `seconds` for the process to end; answers its exit
  // status, or -1 when it still runs (it is ended with the fixture).
  int signal_and_wait(int signal, double seconds) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
    if (!ended) return -1;
    pid_ = -1;
    return status;
  }
  // Asks the process to end and waits for it; answers its exit status.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      ::usleep(100'000);  // a guard for a process that ignores TERM, not a timer of the test
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end; answers whether it succeeded, with its standard output.
bool run(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (output) *output = std::move(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have(const char* program) { return run(fmt::format("command -v {} >/dev/null 2>&1", program)); }

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> values;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) values[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : overrides) values[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : values) out.push_back(key + "=" + value);
  return out;
}

// The strength of a tone in one channel of interleaved stereo samples (Goertzel).
double tone_strength(const std::vector<int16_t>& pcm, int channel, double hz) {
  double coefficient = 2 * std::cos(2 * M_PI * hz / kRate);
  double s1 = 0, s2 = 0;
  for (size_t i = size_t(channel); i < pcm.size(); i += 2) {
    double s = pcm[i] / 32768.0 + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2)) / double(pcm.size() / 2);
}

// The amplitude of a tone in one window of one channel of interleaved stereo samples: the
// least-squares fit of a sine and a cosine at its frequency over the window's frames. A jump of
// the tone's phase weakens only the window it falls in.
double window_amplitude(const std::vector<int16_t>& pcm, int channel, double hz, size_t first_frame, size_t frames) {
  double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
  for (size_t f = first_frame; f < first_frame + frames; ++f) {
    double phase = 2 * M_PI * hz * double(f) / kRate;
    double c = std::cos(phase), s = std::sin(phase), x = pcm[2 * f + size_t(channel)] / 32768.0;
    cc += c * c;
    ss += s * s;
    cs += c * s;
    xc += x * c;
    xs += x * s;
  }
  double det = cc * ss - cs * cs;
  if (det <= 0) return 0;
  double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
  return std::hypot(a, b);
}

// One whole second of a tone: the median amplitude of its windows, and how many of them hold it
// at half the amplitude played or less (the onset's windows not counted).
struct ToneSecond {
  double level = 0;
  int weak_windows = 0;
};

std::vector<ToneSecond> tone_seconds(const std::vector<int16_t>& pcm, int channel, double hz) {
  std::vector<ToneSecond> out;
  const size_t window = kRate / kWindowsPerSecond;
  for (size_t second = 0; (second + 1) * kRate <= pcm.size() / 2; ++second) {
    std::vector<double> amplitudes;
    for (int w = 0; w < kWindowsPerSecond; ++w)
      amplitudes.push_back(window_amplitude(pcm, channel, hz, second * kRate + size_t(w) * window, window));
    ToneSecond tone;
    // Second 0 from the tone's onset: how soon after the click the sound server brings the first
    // samples is the first-words cases' measure, not these.
    auto weak = [](double a) { return a <= kToneAmplitude / 2; };
    auto from = amplitudes.begin() + (second == 0 ? kOnsetWindows : 0);
    if (second == 0) from = std::max(from, std::find_if_not(amplitudes.begin(), amplitudes.end(), weak));
    tone.weak_windows = int(std::count_if(from, amplitudes.end(), weak));
    std::nth_element(amplitudes.begin(), amplitudes.begin() + kWindowsPerSecond / 2, amplitudes.end());
    tone.level = amplitudes[kWindowsPerSecond / 2];
    out.push_back(tone);
  }
  return out;
}

std::vector<fs::path> files_under(const fs::path& dir, std::string_view extension) {
  std::vector<fs::path> out;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->path().extension() == extension) out.push_back(it->path());
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<int16_t> read_samples(const fs::path& raw) {
  std::string bytes = read_text(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// When the capture of the one recording under `root` began: the "createdAt" of its record.
// The time stamp (UTC, milliseconds) that follows `key` in a JSON text, if any.
std::optional<std::chrono::system_clock::time_point> stamp_of(const std::string& text, std::string_view key) {
  auto at = text.find(fmt::format("\"{}\"", key));
  if (at == std::string::npos) return std::nullopt;
  auto quote = text.find('"', text.find(':', at) + 1);
  std::tm parts{};
  int millis = 0;
  if (quote == std::string::npos ||
      std::sscanf(text.c_str() + quote + 1, "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7)
    return std::nullopt;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&parts)) + std::chrono::milliseconds(millis);
}

// The start of the newest recording (the earliest with `earliest`), from the records under `root`.
std::optional<std::chrono::system_clock::time_point> recording_created_at(const fs::path& root, bool earliest = false) {
  std::optional<std::chrono::system_clock::time_point> found;
  for (const auto& file : files_under(root, ".json")) {
    std::string text = read_text(file);
    if (text.find("\"durationSeconds\"") == std::string::npos) continue;
    auto at = stamp_of(text, "createdAt");
    if (at && (!found || (earliest ? *at < *found : *at > *found))) found = at;
  }
  return found;
}

// The sound servers a recorder test runs against.
enum class SoundServer { kPulseAudio, kPipeWire };

inline std::string server_case_name(const ::testing::TestParamInfo<SoundServer>& info) {
  return info.param == SoundServer::kPipeWire ? "PipeWire" : "PulseAudio";
}

// A pipewire-pulse of the test's own, started by tests/integration/pipewire-daemon.sh in a
// folder of its own under /tmp (a socket's path has room for about a hundred characters):
// pipewire, WirePlumber and pipewire-pulse on a private session bus. Stopped when this goes.
class PipeWireServer {
 public:
  PipeWireServer() = default;
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;
  ~PipeWireServer() {
    if (!dir_.empty()) run(fmt::format("'{}' stop '{}' >/dev/null 2>&1", script().string(), dir_));
  }
  static fs::path script() {
    const char* source = std::getenv("VORN_SOURCE_DIR");
    return fs::path(source ? source : ".") / "tests" / "integration" / "pipewire-daemon.sh";
  }
  // Starts the server; answers its PULSE_SERVER value, or nullopt with what the script said.
  std::optional<std::string> start(std::string& said) {
    bool started = run(fmt::format("'{}' start 2>&1", script().string()), &said);
    dir_ = exported(said, "VORN_TEST_PIPEWIRE_RUNTIME_DIR");
    std::string server = exported(said, "VORN_TEST_PIPEWIRE_PULSE_SERVER");
    if (!started || server.empty()) return std::nullopt;
    return server;
  }

 private:
  static std::string exported(const std::string& out, const std::string& name) {
    const std::string key = "export " + name + "=";
    auto at = out.find(key);
    if (at == std::string::npos) return {};
    auto end = out.find('\n', at);
    return out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
  }
  std::string dir_;
};

// The stand-in speech companion of the tests (tools/stt-companion).
inline fs::path stand_in() { return fs::path(VORN_BUILD_DIR) / "tests" / "morva-stt"; }

class GtkRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop().ready) VORN_SKIP_FOR_MISSING_TOOL("VORN_TEST_DISPLAY is not set: no X display to test on");
    std::vector<const char*> tools = {"pactl", "paplay", "ffmpeg"};
    if (sound_server_ == SoundServer::kPipeWire) {
      for (const char* tool : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"}) tools.push_back(tool);
    } else {
      tools.push_back("pulseaudio");
    }
    for (const char* tool : tools)
      if (!have(tool)) VORN_SKIP_FOR_MISSING_TOOL(std::string(tool) + " is not installed");
    program_ = fs::path(VORN_BUILD_DIR) / "vorn";
    if (!fs::exists(program_)) GTEST_SKIP() << program_ << " is not built";
    // A folder of each test's own: a recording left by another would take the next as its sequel.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');  // a case of a parameterised test
    // One case can run on both servers, at the same time.
    if (sound_server_ == SoundServer::kPipeWire && name.find("PipeWire") == std::string::npos) name += "-pw";
    dir_ = desktop().root / ("recorder-" + name);
    fs::create_directories(dir_ / "home");
    if (sound_server_ == SoundServer::kPipeWire)
      start_pipewire();
    else
      start_pulse();
  }

  // A daemon of this test's own: its own runtime folder and socket, so that the shared
  // daemon of the other audio tests and its default sink are left as they are.
  void start_pulse() {
    pulse_folder_.emplace(dir_ / "pulse", std::strlen("native"));
    const fs::path runtime = pulse_folder_->path();
    server_ = "unix:" + (runtime / "native").string();
    auto env = environment_with({{"PULSE_RUNTIME_PATH", runtime.string()},
                                 {"PULSE_STATE_PATH", runtime.string()},
                                 {"HOME", (dir_ / "home").string()}});
    ASSERT_TRUE(pulse_.start({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
                              "--use-pid-file=no", "--disable-shm=yes", "-L",
                              "module-native-protocol-unix auth-anonymous=1 socket=" + (runtime / "native").string(),
                              "-L", "module-null-sink sink_name=mic_sink rate=44100", "-L",
                              "module-null-sink sink_name=system_sink rate=44100", "-L", "module-always-sink"},
                             env, dir_ / "pulse.log"));
    std::string pactl = "pactl -s " + server_;
    ASSERT_TRUE(wait_until([&] { return run(pactl + " info >/dev/null 2>&1"); })) << read_text(dir_ / "pulse.log");
    ASSERT_NO_FATAL_FAILURE(add_test_devices());
  }

  // A pipewire-pulse of this test's own (the shared one of the other audio tests keeps its
  // default sink), with the same sinks as the daemon's.
  void start_pipewire() {
    std::string said;
    auto server = pipewire_.start(said);
    ASSERT_TRUE(server) << "pipewire-daemon.sh: " << said;
    server_ = *server;
    std::string pactl = "pactl -s " + server_;
    for (const char* sink : {"mic_sink", "system_sink"})
      ASSERT_TRUE(run(fmt::format("{} load-module module-null-sink sink_name={} rate=44100 >/dev/null", pactl, sink)));
    ASSERT_NO_FATAL_FAILURE(add_test_devices());
  }

  // The microphone and the defaults the recorder uses: system_sink and the microphone.
  void add_test_devices() {
    std::string pactl = "pactl -s " + server_;
    // The web view's capture lists no monitor sources, so the microphone is the mic sink's
    // monitor seen through a remapped source of its own.
    ASSERT_TRUE(run(pactl + " load-module module-remap-source master=mic_sink.monitor source_name=test_mic"
                            " source_properties=device.description=TestMicrophone >/dev/null"));
    // WirePlumber takes a default it is told only once it has seen the node: told again until
    // the server answers with both.
    std::string info;
    ASSERT_TRUE(wait_until([&] {
      return run(pactl + " set-default-sink system_sink") && run(pactl + " set-default-source test_mic") &&
             run(pactl + " info", &info) && info.find("Default Sink: system_sink\n") != std::string::npos &&
             info.find("Default Source: test_mic\n") != std::string::npos;
    })) << info;
  }

  // The names of the test devices on its own sound server.
  const std::string mic_sink_ = "mic_sink", system_sink_ = "system_sink", mic_source_ = "test_mic";

  // A tone at an eighth of full scale, mono; with `right_behind` frames a stereo one whose right
  // channel is its left that many frames later.
  void play(Child& player, const std::string& sink, int hz, int right_behind = 0) {
    fs::path wav = dir_ / fmt::format("tone-{}.wav", hz);
    std::string left = fmt::format("0.125*sin(2*PI*{}*t)", hz);
    std::string channels =
        right_behind == 0 ? left : fmt::format("{}|0.125*sin(2*PI*{}*(t-{}/{}))", left, hz, right_behind, kRate);
    ASSERT_TRUE(run(fmt::format("ffmpeg -v error -y -f lavfi -i 'aevalsrc={}:s={}:d={}' {}", channels, kRate,
                                tone_seconds_, wav.string())));
    // A shorter latency, nearer a real device's: a null sink that only hears players with the
    // default latency renders its monitor in blocks of two seconds, and a stream that opens on
    // the monitor between two of them hears nothing until the next (20 ms underruns on a loaded
    // machine).
    ASSERT_TRUE(player.start({"paplay", "-s", server_, "--latency-msec=200", "--device=" + sink, wav.string()},
                             environment_with({}), dir_ / "paplay.log"));
  }

  // Models marked ready for the local back end, and the settings a new user would pick
  // to record both sources locally; automatic update checks off, so that a run longer than
  // the first check's delay asks no release feed outside.
  void prepare_program_folders() {
    fs::path models = dir_ / "root" / "models";
    fs::create_directories(models / "llm" / "gemma-3-1b-it-qat-4bit");
    std::ofstream(models / "manifest.json")
        << R"({"version":"windows/parakeet-tdt-0.6b-v3@v1+windows/speaker-diarization@v1","downloadedAt":"2024-01-01T00:00:00Z"})";
    std::ofstream(models / "llm" / "gemma-3-1b-it-qat-4bit" / ".complete") << "windows/gemma-3-1b-it-qat-4bit@v3";
    fs::path settings = dir_ / "config" / "app.vorn.desktop";
    fs::create_directories(settings);
    std::ofstream(settings / "settings.json")
        << R"({"backend":"local","recordMicEnabled":true,"recordSystemAudioEnabled":true,"hasCompletedOnboarding":true,)"
        << R"("update.auto_check_enabled":false})";
    for (const char* leaf : {"data", "cache"}) fs::create_directories(dir_ / leaf);
    if (!runtime_folder_) runtime_folder_.emplace(dir_ / "runtime");
  }

  // The id of the tray entry with this text in the newest tray's menu, once it shows.
  int tray_entry(const testing::TrayItem& item, const std::string& text, double seconds = testing::kGuardSeconds) {
    int id = -1;
    wait_until(
        [&] {
          for (const auto& entry : testing::read_tray_menu(item))
            if (entry.label == text) id = entry.id;
          return id >= 0;
        },
        seconds);
    return id;
  }

  // Starts build/vorn with the tones playing and answers its tray, once it shows.
  std::optional<testing::TrayItem> start_program() {
    // The microphone's two channels two render quanta apart, as the web view's capture lets
    // them slip under load: a recorder that averaged them would keep a sixth of the tone.
    play(mic_tone_, mic_sink_, 440, 256);
    play(system_tone_, system_sink_, 1000);
    prepare_program_folders();
    return start_vorn();
  }

  // A `parecord` of each source the program records (both channels), from now until
  // stop_witnesses(): a sound server too busy to keep its players' sound (a machine loaded past
  // what the rig needs) loses it there as well, which says nothing of the program.
  void start_witnesses() {
    for (size_t i = 0; i < 2; ++i)
      ASSERT_TRUE(witnesses_[i].start({"parecord", "-s", server_, "-d", witnessed_source(i), "--raw", "--format=s16le",
                                       "--channels=2", fmt::format("--rate={}", kRate), witness_file(i).string()},
                                      environment_with({}), dir_ / "parecord.log"));
  }
  // What the witnesses heard, interleaved stereo: the microphone's, then the system sound's.
  std::array<std::vector<int16_t>, 2> stop_witnesses() {
    std::array<std::vector<int16_t>, 2> heard;
    for (size_t i = 0; i < 2; ++i) {
      witnesses_[i].stop();
      heard[i] = read_samples(witness_file(i));
    }
    return heard;
  }
  // The first inner second of a witness's tone (stereo; its left channel, as the program keeps)
  // that misses part of it, as a reason; empty when every inner second holds it. The first second
  // has its stream's start and the last its end.
  static std::string tone_lost(const std::vector<int16_t>& heard, double hz) {
    std::vector<ToneSecond> seconds = tone_seconds(heard, 0, hz);
    for (size_t second = 1; second + 1 < seconds.size(); ++second)
      if (seconds[second].weak_windows > kWeakWindowsAllowed)
        return fmt::format("{} of its {} ms windows in second {} lack the {} Hz tone", seconds[second].weak_windows,
                           1000 / kWindowsPerSecond, second, hz);
    return {};
  }
  // Why the witnesses say the rig lost some of the tones itself (empty when they kept them all).
  std::string rig_lost_tones() {
    std::array<std::vector<int16_t>, 2> heard = stop_witnesses();
    for (auto [i, hz] : {std::pair{size_t(0), 440.0}, std::pair{size_t(1), 1000.0}})
      if (std::string lost = tone_lost(heard[i], hz); !lost.empty())
        return fmt::format("the parecord beside the program lost sound itself ({}): {}", witnessed_source(i), lost);
    return {};
  }
  std::string witnessed_source(size_t i) const { return i == 0 ? mic_source_ : system_sink_ + ".monitor"; }
  fs::path witness_file(size_t i) const { return dir_ / fmt::format("beside-{}.raw", i); }

  // Starts build/vorn (again) over the folders as they are and answers its tray.
  std::optional<testing::TrayItem> start_vorn() {
    size_t trays_before = desktop().session->tray_items().size();
    bool started = vorn_.start({program_.string()},
                               environment_with({{"PULSE_SERVER", server_},
                                                 {"HOME", (dir_ / "home").string()},
                                                 {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                                 {"XDG_RUNTIME_DIR", runtime_folder_->path().string()},
                                                 {"XDG_DATA_HOME", (dir_ / "data").string()},
                                                 {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                                 {"MORVA_ROOT", (dir_ / "root").string()},
                                                 // The stand-in: these tests plan its faults.
                                                 {"VORN_TEST_COMPANION", stand_in().string()},
                                                 // SIGUSR2 stands the user-interface thread still.
                                                 {"VORN_TEST_STALL_UI_ON_SIGUSR2", std::to_string(kUiStallMs)},
                                                 {"NO_AT_BRIDGE", "1"}}),
                               dir_ / "vorn.log");
    if (!started) return std::nullopt;
    return testing::newest_tray_item(*desktop().session, trays_before);
  }

  // Clicks the tray entry with this text; answers whether it was there.
  bool click(const testing::TrayItem& tray, const std::string& text, double seconds = testing::kGuardSeconds) {
    int id = tray_entry(tray, text, seconds);
    return id >= 0 && testing::click_tray_entry(tray, id);
  }

  // Turns the loop for this long of real time: audio takes it.
  static void let_run(double seconds) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    wait_until([&] { return Clock::now() >= until; }, seconds + 5);
  }

  std::string log() { return read_text(dir_ / "vorn.log"); }

  // The seconds of audio of the one recording in the vault's attachments, once it is there
  // and decodes; 0 when none comes.
  double seconds_of_the_recording(double wait_seconds = testing::kGuardSeconds) {
    std::string decoded;
    wait_until(
        [&] {
          auto audio = files_under(dir_ / "root" / "vault" / "Attachments", ".mp3");
          return audio.size() == 1 &&
                 run(fmt::format("ffmpeg -v error -i '{}' -f s16le -ac 2 -ar {} pipe:1", audio[0].string(), kRate),
                     &decoded) &&
                 !decoded.empty();
        },
        wait_seconds);
    return double(decoded.size() / 4) / kRate;
  }

  // The records of the recordings in the vault, as text.
  std::vector<std::string> recording_records() {
    std::vector<std::string> records;
    for (const auto& file : files_under(dir_ / "root" / "vault" / ".vorn" / "recordings", ".json"))
      if (file.filename() == "meta.json") records.push_back(read_text(file));
    return records;
  }

  // Starts a recording from the tray and answers when its capture began (as its page stamps
  // it, read back later) can be measured from: once the page's audio reaches the sound server.
  void record_for(const testing::TrayItem& tray, double seconds) {
    ASSERT_TRUE(click(tray, "Start Recording")) << log();
    ASSERT_GE(tray_entry(tray, "Stop Recording"), 0) << log();
    ASSERT_TRUE(wait_until([&] { return program_records(); })) << log();
    // The page has begun handing its audio over once its draft is there.
    ASSERT_TRUE(wait_until([&] { return draft_started_at().has_value(); })) << log();
    let_run(seconds);
  }

  // The seconds from the capture's start, as its page stamped it (its draft's record, or the
  // recording's), to `end`.
  double seconds_recorded_until(std::chrono::system_clock::time_point end) {
    std::optional<std::chrono::system_clock::time_point> began = draft_started_at();
    if (!began) began = recording_created_at(dir_ / "root", true);
    EXPECT_TRUE(began) << "no start of the capture under " << dir_ / "root";
    return began ? std::chrono::duration<double>(end - *began).count() : 0;
  }
  // The capture's start as its draft's record holds it, read while the draft is there.
  std::optional<std::chrono::system_clock::time_point> draft_started_at() {
    for (const auto& file : files_under(dir_ / "root" / "drafts", ".json"))
      if (!draft_started_at_) draft_started_at_ = stamp_of(read_text(file), "startedAt");
    return draft_started_at_;
  }
  std::optional<std::chrono::system_clock::time_point> draft_started_at_;

  // The program's own capture of the recording reaches the test's sound server: a record stream
  // of its process.
  bool program_records() {
    std::string listing;
    if (!run("pactl -s " + server_ + " list source-outputs", &listing)) return false;
    return listing.find(fmt::format("application.process.id = \"{}\"", vorn_.pid())) != std::string::npos;
  }

  // The recorder's web process: the newest of the program's (its window opened last), once its
  // page hands its audio over; -1 when none does.
  int await_recorder_process() {
    if (!wait_until([&] { return draft_started_at().has_value(); })) return -1;
    return testing::newest_process(testing::web_processes_under(vorn_.pid()));
  }

  // The recording's audio in the vault, decoded as interleaved stereo, once its note (which
  // embeds it and holds the notes) is written; the audio may be renamed after the title.
  // With `recordings` more than one, the others (kept from a page that was lost) have no notes.
  void await_recording(std::vector<int16_t>& pcm, size_t recordings = 1) {
    fs::path vault = dir_ / "root";
    std::vector<fs::path> audio;
    ASSERT_TRUE(wait_until([&] {
      audio = files_under(vault / "vault" / "Attachments", ".mp3");
      return audio.size() >= recordings;
    })) << log();
    ASSERT_EQ(audio.size(), recordings);
    fs::path note;
    fs::path noted;
    ASSERT_TRUE(wait_until([&] {
      audio = files_under(vault / "vault" / "Attachments", ".mp3");
      for (const auto& md : files_under(vault / "vault", ".md")) {
        std::string text = read_text(md);
        for (const auto& file : audio)
          if (audio.size() == recordings &&
              text.find("![[Attachments/" + file.filename().string() + "]]") != std::string::npos &&
              text.find("## Summary") != std::string::npos) {
            note = md;
            noted = file.filename();
          }
      }
      return !note.empty();
    })) <<
        [&] {
          std::string listing;
          for (const auto& md : files_under(vault, ".md")) listing += md.string() + ":\n" + read_text(md) + "\n";
          return listing + log();
        }();
    std::string decoded;
    // Read whole, also when the audio is being renamed after its title meanwhile.
    ASSERT_TRUE(wait_until([&] {
      // Named in the note again after a rename meanwhile.
      std::string text = read_text(note);
      for (const auto& file : files_under(vault / "vault" / "Attachments", ".mp3"))
        if (text.find("![[Attachments/" + file.filename().string() + "]]") != std::string::npos)
          noted = file.filename();
      return run(fmt::format("ffmpeg -v error -i '{}' -f s16le -ac 2 -ar {} pipe:1",
                             (vault / "vault" / "Attachments" / noted).string(), kRate),
                 &decoded);
    }));
    pcm.resize(decoded.size() / 2);
    std::memcpy(pcm.data(), decoded.data(), pcm.size() * 2);
  }

  // The tone's strength in each second of one channel.
  static std::vector<double> per_second(const std::vector<int16_t>& pcm, int channel, double hz) {
    std::vector<double> out;
    for (size_t at = 0; at + 2 * kRate <= pcm.size(); at += 2 * kRate) {
      std::vector<int16_t> second(pcm.begin() + long(at), pcm.begin() + long(at + 2 * kRate));
      out.push_back(tone_strength(second, channel, hz));
    }
    return out;
  }
  static std::string profile(const std::vector<int16_t>& pcm, int channel, double hz) {
    std::string out;
    for (double strength : per_second(pcm, channel, hz)) out += fmt::format("{:.3f} ", strength);
    return out;
  }
  // The microphone second by second: its level, and the windows that miss it.
  static std::string microphone_profile(const std::vector<int16_t>& pcm) {
    std::string out;
    for (const ToneSecond& second : tone_seconds(pcm, 0, 440))
      out += fmt::format("{:.3f}/{} ", second.level, second.weak_windows);
    return out;
  }
  static std::string profiles(const std::vector<int16_t>& pcm) {
    return "per second, microphone (level/weak windows): " + microphone_profile(pcm) +
           "; system sound (strength): " + profile(pcm, 1, 1000);
  }
  // The mean of the seconds' strengths: a gap in the capture shifts the tone's phase, which a
  // measure over the whole recording would count as a weaker tone.
  static double strength(const std::vector<int16_t>& pcm, int channel, double hz) {
    std::vector<double> seconds = per_second(pcm, channel, hz);
    double sum = 0;
    for (double s : seconds) sum += s;
    return seconds.empty() ? 0 : sum / double(seconds.size());
  }

  // The microphone on the left, at its level in every second of the recording; the system sound
  // on the right. The microphone's capture must neither lose its level (a gain applied twice, a
  // mix that scales by the wrong count, two channels out of step averaged) nor break up (silence
  // put in, samples dropped or repeated): each would weaken or empty the windows of a second.
  // The system sound has no check of its seconds: when its events come late (a loaded machine,
  // the sanitizer build) a block's rest is silence, as the recorder's mixing means it to be.
  static void expect_microphone_left_and_system_right(const std::vector<int16_t>& pcm) {
    std::string seconds = profiles(pcm);
    EXPECT_GT(strength(pcm, 0, 440), 10 * strength(pcm, 1, 440)) << "the microphone on the left; " << seconds;
    EXPECT_GT(strength(pcm, 1, 1000), 10 * strength(pcm, 0, 1000)) << "the system sound on the right; " << seconds;
    EXPECT_GT(strength(pcm, 1, 1000), 0.02) << seconds;
    std::vector<ToneSecond> microphone = tone_seconds(pcm, 0, 440);
    ASSERT_FALSE(microphone.empty());
    for (size_t second = 0; second < microphone.size(); ++second) {
      EXPECT_NEAR(microphone[second].level, kToneAmplitude, kLevelTolerance * kToneAmplitude)
          << "the microphone's level in second " << second << "; " << seconds;
      // The last second is judged by its level only: silence the page still held when the stop
      // came is kept (nothing after it showed it to be a stall's filler), so a stall of the web
      // view's audio thread just before the stop leaves a short gap there.
      if (second + 1 == microphone.size()) continue;
      EXPECT_LE(microphone[second].weak_windows, kWeakWindowsAllowed)
          << "the microphone missing from part of second " << second << "; " << seconds;
    }
  }

  // The recording against the time recorded: from the capture's start, as the page stamped it, to
  // the stop's click. The page starts its clock with the microphone's first sound, which its
  // capture delivers a second or two after the page's audio reaches the sound server on a loaded
  // machine, and at most 3 s after its graph runs when no sound comes.
  double expect_the_time_recorded(const std::vector<int16_t>& pcm, std::chrono::system_clock::time_point audio_seen,
                                  std::chrono::system_clock::time_point stopped) {
    double seconds = double(pcm.size() / 2) / kRate;
    std::optional<std::chrono::system_clock::time_point> capture_began = recording_created_at(dir_ / "root");
    EXPECT_TRUE(capture_began) << "no recording record with its createdAt under " << (dir_ / "root");
    if (!capture_began) return 0;
    double began = std::chrono::duration<double>(*capture_began - audio_seen).count();
    double recorded = std::chrono::duration<double>(stopped - *capture_began).count();
    std::printf(
        "capture began %.2f s after the page's audio reached the sound server; %.2f s recorded, %.2f s decoded; "
        "%s\n",
        began, recorded, seconds, profiles(pcm).c_str());
    EXPECT_LE(began, 4.0) << "the capture began " << began << " s after the page's audio";
    EXPECT_GE(seconds, recorded - 0.3) << "decoded " << seconds << " s of " << recorded << " s recorded\n" << log();
    EXPECT_LE(seconds, recorded + 1.5) << "decoded " << seconds << " s of " << recorded << " s recorded";
    return recorded;
  }

  fs::path program_;
  fs::path dir_;
  // Where sockets go (under /tmp when dir_ is too long for one); they outlive what binds them.
  std::optional<testing_tools::SocketFolder> pulse_folder_, runtime_folder_;
  SoundServer sound_server_ = SoundServer::kPulseAudio;
  std::string server_;
  Child pulse_;
  PipeWireServer pipewire_;
  Child mic_tone_, system_tone_;
  Child witnesses_[2];
  Child vorn_;
  int tone_seconds_ = 120;  // how long the tones play
};
// The recorder test over both sound servers, for the tests the users' desktops run on either.
class GtkRecorderOnServers : public GtkRecorder, public ::testing::WithParamInterface<SoundServer> {
 protected:
  void SetUp() override {
    sound_server_ = GetParam();
    GtkRecorder::SetUp();
  }
};

}  // namespace
}  // namespace vorn::host::gtk_test
