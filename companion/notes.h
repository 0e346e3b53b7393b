#pragma once
// Notes mode: a recording's transcript.md in, {"title", "notes"} out, written by the notes
// language model (llama.cpp) through its own chat template and held to that JSON form by a
// grammar. A transcript longer than the model's context is summarised in parts, then the
// parts' notes as a whole. The system kills a notes run after 1,800 s and keeps nothing, so
// the run watches its own clock and prints what it has well before then.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace morva {

// When the run stops asking the model for more and prints what it has.
inline constexpr std::chrono::seconds kNotesBudget{1500};

struct NotesOptions {
  std::filesystem::path transcript;
  std::filesystem::path models;
  std::filesystem::path runtime_dir;  // where the CPU back ends of the notes runtime are
  int threads = 0;                    // 0: default_threads(), fewer for a small model
  bool debug = false;
  std::chrono::seconds budget = kNotesBudget;
};

// Half the logical cores this process may run on (the physical ones, where each has two), at
// most 4: the libraries' thread pools wait by spinning, and more threads than free cores make
// a run many times slower on a busy machine, while past four cores a 1B model gains little.
int default_threads();

// The JSON document, or the message for standard error.
std::expected<std::string, std::string> write_notes(const NotesOptions& options);

}  // namespace morva
