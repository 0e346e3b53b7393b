// Benchmark (run by hand, not a test): finalizing a one-hour 128 kbit/s MP3 through the
// command path of `vorn-devshell`, the audio sent in the compact byte form, and through the
// browser pages' WebSocket (one binary envelope, as a page sends it), against copying the
// same file with `dd conv=fsync`, all in one run. Prints wall times and peak memory: each
// round's, then the median ratios (VORN_BENCH_ROUNDS rounds, 5 unless set).
//
//   transcribe_finalize_bench [BUILD_DIR]    (default: the build folder it was built in)
//
// Three measures: the browser pages, the whole command path of vorn-devshell (its line transport included:
// base64 text inside one JSON line), and, in a process of its own, the part the program
// runs for every transport: the compact byte argument read from its attachment, then the
// finalize job.
// The companion is left out of the measure: the stand-in (this build's tests/morva-stt, or
// the one VORN_TEST_COMPANION names) is told (stand-in.json) to answer
// at once with a fixed transcript instead of reading the audio, and the notes run fails
// at once. Targets: time within 3 x the copy for the pages (5 x through the devshell's
// line), peak memory within 2 x the file for the pages (3 x through the devshell).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/core/text.h"
#include "src/host/ipc.h"
#include "src/transcribe/transcriber.h"
#include "src/vault/recording_store.h"
#include "tests/fakes/await.h"
#include "tests/support/socket_folder.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 3600;

// One hour of MPEG-1 Layer III frames at 128 kbit/s, 44.1 kHz, with noise as payload.
std::string hour_of_mp3() {
  std::mt19937 random(7);
  std::string bytes;
  const std::size_t frames = static_cast<std::size_t>(kSeconds * 44100 / 1152);
  bytes.reserve(frames * 418);
  for (std::size_t i = 0; i < frames; ++i) {
    bool pad = (i % 49) != 0;  // 417.96 bytes a frame on average
    std::string frame(pad ? 418 : 417, '\0');
    frame[0] = '\xFF', frame[1] = '\xFB', frame[2] = pad ? '\x92' : '\x90', frame[3] = '\x00';
    for (std::size_t j = 4; j < frame.size(); ++j) frame[j] = static_cast<char>(random());
    bytes += frame;
  }
  return bytes;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long vm_hwm_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

double dd_copy(const fs::path& from, const fs::path& to) {
  auto start = Clock::now();
  std::string command = "dd if=" + from.string() + " of=" + to.string() + " bs=1M conv=fsync status=none";
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

struct Devshell {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
  std::shared_ptr<vorn::testing_tools::SocketFolder> run;  // its XDG_RUNTIME_DIR
};

// The stand-in companion of this build (tools/stt-companion), which the devshell runs in
// place of the real one unless VORN_TEST_COMPANION names another: the measure is the
// program's, with no models to load.
void use_stand_in(const fs::path& build) {
  if (const char* set = std::getenv("VORN_TEST_COMPANION"); set && *set) return;
  ::setenv("VORN_TEST_COMPANION", (build / "tests" / "morva-stt").c_str(), 1);
}

Devshell start_devshell(const fs::path& program, const fs::path& home) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("MORVA_ROOT", (home / "root").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  Devshell shell;
  shell.run = std::make_shared<vorn::testing_tools::SocketFolder>(home / "run");
  ::setenv("XDG_RUNTIME_DIR", shell.run->path().c_str(), 1);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  if (posix_spawn(&shell.pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
    std::cerr << "cannot start " << path << "\n";
    std::exit(2);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  shell.in = ::fdopen(to_child[1], "w");
  shell.out = ::fdopen(from_child[0], "r");
  return shell;
}

// Reads lines until the reply of call `id`; returns it.
std::string reply_of(Devshell& shell, int id) {
  std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  char* line = nullptr;
  size_t size = 0;
  std::string found;
  while (::getline(&line, &size, shell.out) > 0) {
    if (std::string_view(line).starts_with(prefix)) {
      found = line;
      break;
    }
  }
  std::free(line);
  return found;
}

void write_plan(const fs::path& models) {
  std::ofstream(models / "stand-in.json")
      << R"({"transcribe": {"stdout": "{\"language\":\"en\",\"durationSeconds\":3600,\"segments\":[{\"speaker\":0,\"text\":\"hi\",\"start\":0,\"end\":1}]}"},)"
      << R"( "notes": {"exitCode": 1, "stderr": "skipped"}})";
}

// Reads lines until one that `match` accepts; returns it parsed.
template <typename Match>
nlohmann::json line_where(Devshell& shell, Match match) {
  char* line = nullptr;
  size_t size = 0;
  nlohmann::json found;
  while (::getline(&line, &size, shell.out) > 0) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && match(parsed)) {
      found = std::move(parsed);
      break;
    }
  }
  std::free(line);
  return found;
}

struct PagesMeasure {
  double seconds = -1;
  long peak_kib = -1;
  std::string reply;
};

// The finalize as a browser page sends it: the main window's WebSocket, one binary
// envelope holding the audio as its attachment.
PagesMeasure through_pages(const fs::path& build, const fs::path& home, const fs::path& file) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  PagesMeasure measure;
  ::setenv("VORN_PAGES_PORT", "0", 1);
  Devshell shell = start_devshell(build / "vorn-devshell", home);
  ::unsetenv("VORN_PAGES_PORT");
  std::fputs("{\"id\":1,\"show\":\"windows\"}\n", shell.in);
  std::fflush(shell.in);
  auto windows = line_where(shell, [](const nlohmann::json& m) { return m.value("id", 0) == 1; });
  std::string url;
  for (const auto& w : windows["windows"])
    if (w.value("label", "") == "main") url = w.value("url", "");
  // http://127.0.0.1:PORT/index.html?window=TOKEN#/
  auto port_at = url.find(':', 7) + 1;
  std::string port = url.substr(port_at, url.find('/', port_at) - port_at);
  auto token_at = url.find("window=") + 7;
  std::string token = url.substr(token_at, url.find('#') - token_at);

  vorn::host::Envelope call;
  call.id = 2;
  call.command = "local_finalize_recording";
  call.body = vorn::host::Json{{"audio", {{"$bytes", 0}}},
                               {"title", "Bench"},
                               {"createdAt", "2024-05-01T10:30:00Z"},
                               {"durationSeconds", 3600},
                               {"forceNew", true}};
  {
    std::ifstream in(file, std::ios::binary);
    call.attachments.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  vorn::host::Bytes frame = vorn::host::encode_envelope(call);
  call.attachments.clear();
  call.attachments.shrink_to_fit();

  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  asio::ip::tcp::resolver resolver(io);
  beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", port));
  std::string origin = "http://127.0.0.1:" + port;
  ws.set_option(beast::websocket::stream_base::decorator(
      [origin](beast::websocket::request_type& request) { request.set(beast::http::field::origin, origin); }));
  ws.handshake("127.0.0.1:" + port, "/__vorn/ipc?window=" + token);
  ws.binary(true);
  // Masked in pieces of a megabyte, as a browser writes a large frame; the 4 KiB default of
  // this client would make the measure one of its own fourteen thousand small writes.
  ws.write_buffer_bytes(1 << 20);
  auto start = Clock::now();
  ws.write(asio::buffer(frame));
  beast::flat_buffer answer;
  ws.read(answer);
  measure.seconds = seconds_since(start);
  measure.peak_kib = vm_hwm_kib(shell.pid);
  measure.reply = beast::buffers_to_string(answer.data());
  beast::error_code ignored;
  ws.close(beast::websocket::close_code::normal, ignored);
  std::fclose(shell.in);
  int status = 0;
  ::waitpid(shell.pid, &status, 0);
  std::fclose(shell.out);
  return measure;
}

// The in-process measure, in a process of its own: prints "seconds peak_kib arrived_kib".
int in_process(const fs::path& build, const fs::path& file, const fs::path& root) {
  vorn::host::Invocation call;
  call.command = "local_finalize_recording";
  call.body = vorn::host::Json{{"audio", {{"$bytes", 0}}}};
  {
    std::ifstream in(file, std::ios::binary);
    call.attachments.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  long arrived = vm_hwm_kib(::getpid());
  vorn::vault::RecordingStore store(vorn::storage::Environment::fixed({{"MORVA_ROOT", root.string()}}));
  vorn::Runtime runtime;
  vorn::SystemClock clock;
  vorn::transcribe::SidecarOptions options;
  options.program = build / "tests" / "morva-stt";
  vorn::transcribe::Transcriber transcriber(store, runtime, clock, options);

  auto start = Clock::now();
  auto audio = vorn::host::read_bytes_value(std::get<vorn::host::Json>(call.body)["audio"], call);
  if (!audio) return 1;
  call.attachments.clear();  // the dispatcher's call ends with the argument read
  call.attachments.shrink_to_fit();
  vorn::transcribe::FinalizeRequest request{std::move(*audio), "Bench", "2024-05-01T10:30:00Z", 3600,
                                            std::nullopt,      true};
  auto result = vorn::fakes::await(runtime, transcriber.local_finalize_recording(std::move(request)));
  double seconds = seconds_since(start);
  transcriber.wait_for_notes_jobs();
  runtime.stop();
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  std::printf("%.3f %ld %ld\n", seconds, vm_hwm_kib(::getpid()), arrived);
  return 0;
}

struct DevshellMeasure {
  double seconds = -1;
  long peak_kib = -1, baseline_kib = -1;
  std::string reply;
};

// The finalize through vorn-devshell's input: one JSON line with the audio as base64.
DevshellMeasure through_devshell(const fs::path& build, const fs::path& home, const std::string& mp3) {
  DevshellMeasure measure;
  Devshell shell = start_devshell(build / "vorn-devshell", home);
  std::fputs("{\"id\":1,\"call\":\"platform_capabilities\",\"args\":{}}\n", shell.in);
  std::fflush(shell.in);
  reply_of(shell, 1);
  measure.baseline_kib = vm_hwm_kib(shell.pid);
  std::string line = "{\"id\":2,\"call\":\"local_finalize_recording\",\"args\":{\"audio\":{\"$bytes\":\"" +
                     vorn::base64_encode(std::string_view(mp3)) +
                     "\"},\"title\":\"Bench\",\"createdAt\":\"2024-05-01T10:30:00Z\",\"durationSeconds\":3600,"
                     "\"forceNew\":true}}\n";
  auto start = Clock::now();
  std::fwrite(line.data(), 1, line.size(), shell.in);
  std::fflush(shell.in);
  measure.reply = reply_of(shell, 2);
  measure.seconds = seconds_since(start);
  measure.peak_kib = vm_hwm_kib(shell.pid);
  std::fclose(shell.in);
  int status = 0;
  ::waitpid(shell.pid, &status, 0);
  std::fclose(shell.out);
  return measure;
}

struct JobMeasure {
  double seconds = -1;
  long peak_kib = -1, arrived_kib = -1;
};

JobMeasure in_process_measure(const fs::path& build, const fs::path& file, const fs::path& root) {
  JobMeasure measure;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string command =
      "'" + self + "' --in-process '" + build.string() + "' '" + file.string() + "' '" + root.string() + "'";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf %ld %ld", &measure.seconds, &measure.peak_kib, &measure.arrived_kib) != 3)
      measure.seconds = -1;
    ::pclose(pipe);
  }
  return measure;
}

// A data root of its own for one measure; the companion answers at once, without reading
// the audio.
fs::path fresh_root(const fs::path& at) {
  fs::remove_all(at);
  fs::create_directories(at / "root" / "models");
  write_plan(at / "root" / "models");
  return at;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

double mb_of(long kib) { return static_cast<double>(kib) * 1024 / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--in-process") return in_process(argv[2], argv[3], argv[4]);
  fs::path build = argc > 1 ? fs::path(argv[1]) : fs::path(VORN_BUILD_DIR);
  use_stand_in(build);
  // A shared machine varies from one second to the next: each road is measured in several
  // rounds, each time right after a dd of its own, and the median ratio is the figure.
  const int rounds = std::getenv("VORN_BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("VORN_BENCH_ROUNDS"))) : 5;
  fs::path work = fs::temp_directory_path() / ("vorn-finalize-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  std::string mp3 = hour_of_mp3();
  fs::path file = work / "hour.mp3";
  std::ofstream(file, std::ios::binary).write(mp3.data(), static_cast<std::streamsize>(mp3.size()));
  double size_mb = static_cast<double>(fs::file_size(file)) / 1e6;
  std::printf("file: %.1f MB, %d rounds\n", size_mb, rounds);

  std::vector<double> job_ratio, pages_ratio, devshell_ratio;
  long job_peak = 0, pages_peak = 0, devshell_peak = 0, devshell_baseline = 0;
  bool replies_ok = true;
  for (int round = 1; round <= rounds; ++round) {
    double job_dd = dd_copy(file, work / "copy.mp3");
    JobMeasure job = in_process_measure(build, file, fresh_root(work / "inproc") / "root");

    double pages_dd = dd_copy(file, work / "copy.mp3");
    PagesMeasure pages = through_pages(build, fresh_root(work / "pages"), file);

    double devshell_dd = dd_copy(file, work / "copy.mp3");
    DevshellMeasure devshell = through_devshell(build, fresh_root(work / "devshell"), mp3);

    replies_ok = replies_ok && job.seconds > 0 && pages.reply.find("\"ok\"") != std::string::npos &&
                 devshell.reply.find("\"reply\"") != std::string::npos;
    if (!replies_ok) {
      std::printf("round %d failed: pages reply %s; devshell reply %s\n", round, pages.reply.c_str(),
                  devshell.reply.c_str());
      break;
    }
    job_ratio.push_back(job.seconds / job_dd);
    pages_ratio.push_back(pages.seconds / pages_dd);
    devshell_ratio.push_back(devshell.seconds / devshell_dd);
    job_peak = std::max(job_peak, job.peak_kib);
    pages_peak = std::max(pages_peak, pages.peak_kib);
    devshell_peak = std::max(devshell_peak, devshell.peak_kib);
    devshell_baseline = std::max(devshell_baseline, devshell.baseline_kib);
    std::printf(
        "round %d: in process %.3f s (dd %.3f) = %.2f x; browser pages %.3f s (dd %.3f) = %.2f x; "
        "devshell %.3f s (dd %.3f) = %.2f x\n",
        round, job.seconds, job_dd, job_ratio.back(), pages.seconds, pages_dd, pages_ratio.back(), devshell.seconds,
        devshell_dd, devshell_ratio.back());
    std::fflush(stdout);
  }
  fs::remove_all(work);
  if (!replies_ok) return 1;

  std::printf("argument read + finalize job, in process: median %.2f x dd; peak memory %.1f MB = %.2f x the file\n",
              median(job_ratio), mb_of(job_peak), mb_of(job_peak) / size_mb);
  std::printf(
      "through the browser pages (WebSocket, one binary envelope): median %.2f x dd (target < 3); devshell "
      "peak memory %.1f MB = %.2f x the file (target < 2)\n",
      median(pages_ratio), mb_of(pages_peak), mb_of(pages_peak) / size_mb);
  std::printf(
      "through the devshell (compact bytes in one line): median %.2f x dd (target < 5); peak memory %.1f MB = "
      "%.2f x the file (target < 3); %.1f MB before the call\n",
      median(devshell_ratio), mb_of(devshell_peak), mb_of(devshell_peak) / size_mb, mb_of(devshell_baseline));
  return 0;
}
