// morva-stt, the stand-in speech companion of this build. It speaks the companion's two
// command lines and JSON outputs without any speech recognition:
//
//   morva-stt --audio FILE --models DIR --format json
//     reads the MP3's real length from its frames and prints a fixed short conversation of
//     two speakers spread over that length;
//   morva-stt notes --transcript FILE --models DIR
//     prints {"title", "notes"} built from the transcript it is given.
//
// DIR/stand-in.json can make the next runs of either mode fail, stall or print other
// output (fault_plan.h; docs/companion.md documents the format).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fault_plan.h"
#include "mp3_frames.h"

namespace {

using stt_companion::Fault;

constexpr int kUsage = 64;        // bad command line
constexpr int kBadInput = 65;     // the audio or transcript cannot be used
constexpr int kNoInput = 66;      // the file cannot be read
constexpr int kBadPlan = 70;      // stand-in.json cannot be read
constexpr int kCannotWrite = 74;  // standard output refused the result

struct Line {
  const char* speaker;
  const char* text;
};

// The conversation every transcription prints, spread evenly over the audio.
constexpr Line kConversation[] = {
    {"SPEAKER_00", "Welcome to the quarterly budget review."},
    {"SPEAKER_01", "Thanks. The travel costs came in under plan this quarter."},
    {"SPEAKER_00", "Good. Let's move the savings to the hiring budget."},
    {"SPEAKER_01", "Agreed. I will send the updated numbers by Friday."},
};

int usage() {
  std::cerr << "usage: morva-stt --audio FILE --models DIR --format json\n"
               "       morva-stt notes --transcript FILE --models DIR\n";
  return kUsage;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// --key value pairs after the mode word.
bool options(const std::vector<std::string>& args, std::size_t from, std::map<std::string, std::string>& out) {
  for (std::size_t i = from; i < args.size(); i += 2) {
    if (i + 1 >= args.size() || !args[i].starts_with("--")) return false;
    out[args[i].substr(2)] = args[i + 1];
  }
  return true;
}

// Writes all of `text`, through short writes and interruptions: false when the stream
// refused it, so that a run never ends well without its output.
bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The exit code of a run whose result is `text` on standard output.
int print_result(const std::string& text) {
  if (write_all(1, text)) return 0;
  std::cerr << "cannot write the result: " << std::strerror(errno) << "\n";
  return kCannotWrite;
}

// Applies a planned fault: true when it replaced the run (its exit code in `code`).
bool act_out(const std::optional<Fault>& fault, int& code) {
  if (!fault) return false;
  if (fault->wait_for) {
    // A gate for tests: say that the run has started, then wait until the gate opens.
    std::ofstream(*fault->wait_for + ".waiting").put('\n');
    while (!std::filesystem::exists(*fault->wait_for)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fault->stall_seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(fault->stall_seconds));
  if (fault->err) write_all(2, *fault->err);
  if (!fault->out && !fault->exit_code) return false;
  if (fault->out) {
    for (unsigned long long i = 0; i < fault->repeat; ++i) {
      if (!write_all(1, *fault->out)) {
        code = kCannotWrite;
        return true;
      }
    }
  }
  code = fault->exit_code.value_or(0);
  return true;
}

int transcribe(const std::map<std::string, std::string>& opts) {
  if (!opts.contains("audio") || !opts.contains("models") || opts.contains("format") == false ||
      opts.at("format") != "json") {
    return usage();
  }
  std::string plan_error;
  auto fault = stt_companion::take_fault(opts.at("models"), "transcribe", plan_error);
  if (!plan_error.empty()) {
    std::cerr << plan_error << "\n";
    return kBadPlan;
  }
  if (int code = 0; act_out(fault, code)) return code;

  std::string audio;
  if (!read_file(opts.at("audio"), audio)) {
    std::cerr << "cannot read audio " << opts.at("audio") << "\n";
    return kNoInput;
  }
  auto length = stt_companion::mp3_length(audio);
  if (!length) {
    std::cerr << "no MPEG audio frames in " << opts.at("audio") << "\n";
    return kBadInput;
  }
  nlohmann::ordered_json out;
  out["language"] = "en";
  out["durationSeconds"] = length->seconds;
  out["segments"] = nlohmann::ordered_json::array();
  constexpr std::size_t n = std::size(kConversation);
  for (std::size_t i = 0; i < n; ++i) {
    out["segments"].push_back({{"speaker", kConversation[i].speaker},
                               {"text", kConversation[i].text},
                               {"start", length->seconds * static_cast<double>(i) / n},
                               {"end", length->seconds * static_cast<double>(i + 1) / n}});
  }
  return print_result(out.dump() + "\n");
}

struct Spoken {
  std::string speaker;
  std::string text;
};

// The spoken lines of a transcript: "**Label** [hh:mm:ss]" followed by the line's text.
std::vector<Spoken> spoken_lines(const std::string& transcript) {
  std::vector<Spoken> lines;
  std::istringstream in(transcript);
  std::string line, speaker;
  while (std::getline(in, line)) {
    if (line.starts_with("**")) {
      auto close = line.find("**", 2);
      speaker = close == std::string::npos ? "" : line.substr(2, close - 2);
      continue;
    }
    if (!speaker.empty() && !line.empty()) {
      lines.push_back({speaker, line});
      speaker.clear();
    }
  }
  return lines;
}

// The first sentence of the first line, without its full stop, at most eight words.
std::string title_of(const std::vector<Spoken>& lines) {
  if (lines.empty()) return "";
  std::string sentence = lines.front().text.substr(0, lines.front().text.find_first_of(".!?"));
  std::istringstream words(sentence);
  std::string word, title;
  for (int count = 0; count < 8 && words >> word; ++count) title += (title.empty() ? "" : " ") + word;
  return title;
}

int notes(const std::map<std::string, std::string>& opts) {
  if (!opts.contains("transcript") || !opts.contains("models")) return usage();
  std::string plan_error;
  auto fault = stt_companion::take_fault(opts.at("models"), "notes", plan_error);
  if (!plan_error.empty()) {
    std::cerr << plan_error << "\n";
    return kBadPlan;
  }
  if (int code = 0; act_out(fault, code)) return code;

  std::string transcript;
  if (!read_file(opts.at("transcript"), transcript)) {
    std::cerr << "cannot read transcript " << opts.at("transcript") << "\n";
    return kNoInput;
  }
  auto lines = spoken_lines(transcript);
  std::map<std::string, int> speakers;
  for (const auto& line : lines) ++speakers[line.speaker];
  std::string markdown = "## Summary\n\n" + std::to_string(lines.size()) + " remarks from " +
                         std::to_string(speakers.size()) + " speakers.\n\n## Key points\n";
  for (std::size_t i = 0; i < lines.size() && i < 5; ++i) {
    markdown += "\n- " + lines[i].speaker + ": " + lines[i].text;
  }
  nlohmann::ordered_json out;
  out["title"] = title_of(lines);
  out["notes"] = markdown;
  return print_result(out.dump() + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::map<std::string, std::string> opts;
  if (!args.empty() && args.front() == "notes") {
    if (!options(args, 1, opts)) return usage();
    return notes(opts);
  }
  if (!options(args, 0, opts)) return usage();
  return transcribe(opts);
}
