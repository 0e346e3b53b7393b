#pragma once
// Intent records: how a recording's changes that touch several files, and the jobs that run
// on a recording for a while, come through a process killed at any point.
//
// A job that changes a recording (a finalize or a transcription retry, an append, a notes
// run, a re-titling) first writes an intent record into the recording's folder, a hidden
// file ".intent.<16 hex digits>.json" naming the job, and removes it when the job ends. A
// change of several files (a Change) writes every new content to a temporary sibling first
// (the atomic write's names), then rewrites the record with the steps it is about to take
// (each temporary file renamed over its target, an existing file moved to a new name, a
// file removed) and only then takes them, in order. After a crash a record therefore tells
// the next start which job was running and which steps it had decided on: redo_steps
// completes the steps that had not happened, and the caller settles the job by its kind.
// A step is only taken when its file is still the very file the record names (device,
// inode, size, last change), so a record whose steps all happened changes nothing.
//
// Paths in a record are relative to the vault folder (three levels above the recording
// folder). A vault is synced, shared and edited by hand, so a record found there is outside
// input: before anything of it is done, every step must name a file where its job writes
// (see Intent::check), or none of it is taken. Everything here is blocking; a Change is made and committed under the
// recording's record lock (RecordLocks), as every change of its files is.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.h"
#include "src/core/result.h"
#include "src/storage/environment.h"
#include "src/storage/files.h"

namespace vorn::storage {

// What was running when the record was written.
enum class Job {
  kFinalize,  // a new recording, a rewrite of one, or a transcription retry
  kAppend,    // a clip being appended (the clip is "append-clip.mp3" of the folder)
  kNotes,     // a notes run
  kRename,    // a re-titling of the vault note and the attachment
};
std::string_view to_text(Job job);

// The arguments of the clip of an append, kept so that the clip can become a recording of
// its own when the append cannot finish.
struct ClipInfo {
  std::string title;
  std::string created_at;
  uint64_t duration_seconds = 0;
};

struct IntentStep {
  enum class Op {
    kReplace,  // the temporary file `from` becomes `to`, replacing what was there
    kMove,     // the existing file `from` gets the name `to`, never over another file
    kRemove,   // `from` is removed
  };
  Op op = Op::kReplace;
  std::string from;   // relative to the vault
  std::string to;     // empty for kRemove
  FileIdentity file;  // of `from` when the step was decided
};

struct IntentRecord {
  Job job = Job::kFinalize;
  std::optional<ClipInfo> clip;
  std::vector<IntentStep> steps;

  json::Value to_json() const;
};

// The intent records of a recording folder are named ".intent.<16 hex digits>.json".
bool is_intent_name(std::string_view name);

// One job's record. Movable; the job owns it until finish().
class Intent {
 public:
  // Writes a new record for `job` into the recording folder (which must exist).
  // "write tmp: {}" or "rename: {}".
  static Result<Intent> begin(const std::filesystem::path& folder, Job job,
                              std::optional<ClipInfo> clip = std::nullopt);
  // Reads a record found in a recording folder ("read intent: {}", "parse intent: {}").
  static Result<Intent> read(const std::filesystem::path& path);

  Job job() const { return record_.job; }
  const IntentRecord& record() const { return record_; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& path() const { return path_; }
  // The vault folder the record's paths are relative to.
  std::filesystem::path vault() const;

  // Every step names, as a relative name without "." or "..", a file directly inside one of
  // the places a job of this recording writes: its own recording folder, the vault's
  // `Attachments`, the vault's top level (notes: ".md" files and their temporary siblings)
  // and, for an append that names its clip, the folder of the clip's own recording (a clip
  // that cannot join is kept there; only moves and replacements). Else
  // "intent step outside its recording: {the step's name}".
  Status check() const;

  // Rewrites the record ("write tmp: {}", "rename: {}"; the old record stays then).
  Status write(IntentRecord record);
  // The job has ended: the record is removed (a failure is logged; a record left behind
  // only makes the next start settle a job that had ended). A record whose change was cut
  // short stays, for the next start to complete.
  void finish();
  // A change was cut short: finish() keeps the record.
  void hold() { held_ = true; }
  bool held() const { return held_; }

 private:
  Intent(std::filesystem::path folder, std::filesystem::path path, IntentRecord record)
      : folder_(std::move(folder)), path_(std::move(path)), record_(std::move(record)) {}

  std::filesystem::path folder_;
  std::filesystem::path path_;
  IntentRecord record_;
  bool held_ = false;
};

// A change of several files, all or nothing: nothing is visible before commit(), and a
// commit cut short by a crash is completed by the next start.
class Change {
 public:
  // Writes go through `env`'s hook (tests); `intent` must outlive the change.
  Change(const Environment& env, Intent& intent) : env_(env), intent_(intent) {}
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  // Removes the temporary files of a change that was not committed.
  ~Change();

  // `target` gets `bytes` at the commit. The bytes are written to a temporary sibling now:
  // "write tmp: {}" (nothing is left then). Without `replace` the commit fails ("rename:
  // File exists") when a file has taken that name meanwhile (a name chosen as free).
  Status write(const std::filesystem::path& target, std::string_view bytes, bool replace = true);
  // A temporary file written beside `target` earlier (vorn::write_temp_sibling) becomes
  // `target` at the commit; without `replace` the commit fails ("rename: File exists") when
  // another file has taken that name meanwhile. The change removes it when not committed.
  Status adopt(const std::filesystem::path& temp, const std::filesystem::path& target, bool replace = true);
  // The existing file `from` is renamed to `to` at the commit, never over another file
  // unless `replace`; `error` formats a failure ("rename attachment: {}"). Fails now when
  // `from` is missing. The environment's hook sees it as a write of `to`.
  Status move(const std::filesystem::path& from, const std::filesystem::path& to, std::string error = "rename: {}",
              bool replace = false);
  // `path` is removed at the commit if it exists. With an empty `error` a failure is
  // ignored, else it is the commit's failure, formatted with it.
  Status remove(const std::filesystem::path& path, std::string error = "");

  bool empty() const { return steps_.empty(); }

  // Writes the steps into the intent record (whose job becomes `then` when given), then
  // takes them in order and flushes the folders. A failure before any step changed the
  // disk, or after steps that can all be taken back (a move, a new file), leaves every file
  // as it was and the record as before. A failure after a step that cannot be taken back
  // (a file replaced or removed) leaves the record with its steps for the next start.
  Status commit(std::optional<Job> then = std::nullopt);

 private:
  struct Planned {
    IntentStep step;
    std::filesystem::path from, to;  // absolute
    std::string error;               // empty: a failure is ignored (removals only)
    bool temporary = false;          // `from` is this change's own new file
    bool target_existed = false;     // at the commit: a replaced target cannot be put back
  };
  Status add(IntentStep::Op op, const std::filesystem::path& from, const std::filesystem::path& to, std::string error,
             bool temporary);
  Status take(const Planned& planned);
  // Takes back the steps before `count`, last first; false when one cannot be taken back.
  bool undo(std::size_t count);
  void discard_temporaries(std::size_t from_index);

  const Environment& env_;
  Intent& intent_;
  std::vector<Planned> steps_;
  bool committed_ = false;
};

// The intent records of a recording folder, oldest first.
std::vector<std::filesystem::path> intent_records_in(const std::filesystem::path& folder);

// At start: takes the steps of `intent` that had not happened (each only when its file is
// still the regular file the record names, a move never over another file). A step that
// cannot be taken ends the redo (the later steps stand on it); it is logged. Returns how
// many steps it took; fails with check()'s text, having done nothing, when a step names a
// file outside the record's places.
Result<std::size_t> redo_steps(const Intent& intent);

// A record refused by check() is kept aside under the name `path` + ".refused" (which no
// start reads again), never removed: it may be what a user needs to find out what happened.
// Returns the new name, or the rename's error.
Result<std::filesystem::path> set_intent_aside(const std::filesystem::path& path);

}  // namespace vorn::storage
