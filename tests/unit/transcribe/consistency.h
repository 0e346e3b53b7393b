#pragma once
// What a vault must look like whenever no job runs (after the jobs ended, or after a start
// that followed a crash): every record names audio that exists, every audio file of the
// vault is named by exactly one record, no recording has more than one note, none is stuck
// "transcribing", and no working file of a job (nor an empty recording folder) is left. Returns one line per problem.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/core/atomic_write.h"
#include "src/storage/records.h"
#include "src/vault/notes.h"
#include "tests/unit/storage/temp_dir.h"

namespace vorn::transcribe::testing {

namespace fs = std::filesystem;

// The "vorn_id:" of a note file, or "" when it has none.
inline std::string note_id(const fs::path& note) {
  const std::string text = vorn::testing::read_text(note);
  auto front = vault::split_front_matter(text);
  if (!front) return "";
  for (std::string_view line : vault::split_lines(front->block)) {
    if (line.starts_with("vorn_id: ")) return std::string(line.substr(9));
  }
  return "";
}

inline std::vector<std::string> vault_problems(const fs::path& vault) {
  std::vector<std::string> problems;
  auto problem = [&problems](std::string text) { problems.push_back(std::move(text)); };
  std::map<std::string, int> named;  // attachment name -> records naming it
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(vault / ".vorn" / "recordings", ec)) {
    const fs::path folder = entry.path();
    const std::string id = folder.filename().string();
    if (fs::is_empty(folder, ec)) problem(id + ": empty folder left");
    for (const auto& file : fs::directory_iterator(folder)) {
      std::string name = file.path().filename().string();
      if (name.starts_with(".")) problem(id + ": working file " + name + " left");
      if (name == "append-clip.mp3") problem(id + ": append-clip.mp3 left");
    }
    auto meta = storage::read_recording_meta(folder);
    if (!meta) {
      // A folder with only the user's own note files is no recording; audio is one.
      if (fs::exists(folder / "recording.mp3")) problem(id + ": audio without a record");
      continue;
    }
    if (meta->status == storage::RecordingStatus::kTranscribing ||
        meta->status == storage::RecordingStatus::kRecording) {
      problem(id + ": stuck " + std::string(storage::to_text(meta->status)));
    }
    if (meta->audio_file) {
      ++named[*meta->audio_file];
      if (!fs::is_regular_file(vault / "Attachments" / *meta->audio_file)) {
        problem(id + ": its audio " + *meta->audio_file + " is missing");
      }
    } else if (!fs::is_regular_file(folder / "recording.mp3")) {
      problem(id + ": no audio");
    }
  }
  for (const auto& entry : fs::directory_iterator(vault / "Attachments", ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".")) {
      problem("Attachments: working file " + name + " left");
      continue;
    }
    if (named[name] == 0) problem("Attachments: " + name + " is named by no record");
    if (named[name] > 1) problem("Attachments: " + name + " is named by " + std::to_string(named[name]) + " records");
  }
  std::map<std::string, int> notes;
  for (const auto& entry : fs::directory_iterator(vault, ec)) {
    std::string name = entry.path().filename().string();
    if (vorn::is_atomic_temp_name(name)) problem("vault: working file " + name + " left");
    if (entry.path().extension() != ".md") continue;
    std::string id = note_id(entry.path());
    if (id.empty()) continue;
    if (++notes[id] == 2) problem(id + ": more than one note");
    // The note embeds the audio its record names.
    auto meta = storage::read_recording_meta(vault / ".vorn" / "recordings" / id);
    if (meta && meta->audio_file &&
        vorn::testing::read_text(entry.path()).find("![[Attachments/" + *meta->audio_file + "]]") ==
            std::string::npos) {
      problem(id + ": its note " + name + " does not embed " + *meta->audio_file);
    }
  }
  return problems;
}

}  // namespace vorn::transcribe::testing
