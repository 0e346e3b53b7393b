// morva-stt, the speech companion installed beside `vorn`:
//
//   morva-stt --audio FILE --models DIR --format json
//     decodes the MP3, tells the speakers apart, recognises each speaker's turns and prints
//     {"language", "durationSeconds", "segments": [{"speaker", "text", "start", "end"}]};
//   morva-stt notes --transcript FILE --models DIR
//     writes a title and Markdown notes for the transcript with the notes model and prints
//     {"title", "notes"}.
//
// Failures print one readable sentence on standard error and end with a non-zero code.
// --threads N, --budget SECONDS (notes), --window SECONDS (transcription), --debug (the libraries print the
// configurations they received) and --timings (how long each stage of a transcription took) serve tests and people
// looking into a fault.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "companion/library_output.h"
#include "companion/notes.h"
#include "companion/transcription.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFailed = 1;
constexpr int kUsage = 64;

int usage(const std::string& why) {
  morva::report("morva-stt: " + why +
                "\nusage: morva-stt --audio FILE --models DIR --format json\n"
                "       morva-stt notes --transcript FILE --models DIR");
  return kUsage;
}

// The folder of this executable: the runtime libraries are installed beside it.
fs::path own_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : exe.parent_path();
}

int print(const std::string& doc) {
  std::string out = doc + "\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    morva::report("morva-stt: cannot write the result to standard output");
    return kFailed;
  }
  return 0;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool notes = !args.empty() && args.front() == "notes";
  if (notes) args.erase(args.begin());
  std::map<std::string, std::string> opts;
  bool debug = false;
  bool timings = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--debug" || args[i] == "--timings") {
      (args[i] == "--debug" ? debug : timings) = true;
      continue;
    }
    if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) return usage("unexpected argument " + args[i]);
    opts[args[i].substr(2)] = args[i + 1];
    ++i;
  }
  int threads = 0;
  if (auto t = opts.find("threads"); t != opts.end()) {
    try {
      threads = std::stoi(t->second);
    } catch (...) {
      threads = 0;
    }
    if (threads < 1 || threads > 256) return usage("--threads wants a number from 1 to 256");
  }
  if (!opts.count("models")) return usage("--models is missing");
  if (notes) {
    if (!opts.count("transcript")) return usage("--transcript is missing");
    morva::NotesOptions o{opts["transcript"], opts["models"], own_folder(), threads, debug};
    if (auto b = opts.find("budget"); b != opts.end()) {
      // Seconds the run may ask the model for more (tests; the default stays inside the
      // system's limit).
      char* end = nullptr;
      const long seconds = std::strtol(b->second.c_str(), &end, 10);
      if (b->second.empty() || *end || seconds < 0 || seconds > 86400) return usage("--budget wants seconds");
      o.budget = std::chrono::seconds(seconds);
    }
    auto doc = morva::write_notes(o);
    if (!doc) {
      morva::report("morva-stt: " + doc.error());
      return kFailed;
    }
    return print(*doc);
  }
  if (!opts.count("audio")) return usage("--audio is missing");
  if (opts.count("format") && opts["format"] != "json") return usage("only --format json is known");
  morva::TranscribeOptions o{opts["audio"], opts["models"], own_folder(), {threads, 1, debug}, timings};
  if (threads == 0) o.settings.threads = morva::speech_threads(o.models);
  o.settings.workers = morva::speech_workers(o.settings.threads);
  if (auto w = opts.find("window"); w != opts.end()) {
    // Seconds of the recording worked on at a time (tests: several windows in a short file).
    char* end = nullptr;
    const double seconds = std::strtod(w->second.c_str(), &end);
    if (w->second.empty() || *end || !(seconds >= 2 && seconds <= 3600))
      return usage("--window wants 2 to 3600 seconds");
    o.window_seconds = seconds;
  }
  auto doc = morva::transcribe(o);
  if (!doc) {
    morva::report("morva-stt: " + doc.error());
    return kFailed;
  }
  return print(*doc);
}

}  // namespace

int main(int argc, char** argv) {
  morva::install_step_guard();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    morva::report(std::string("morva-stt: unexpected error: ") + e.what());
  } catch (...) {
    morva::report("morva-stt: unexpected error");
  }
  return kFailed;
}
