#pragma once
// The local back end's jobs over one recordings store: the finalize of a new recording or
// of a clip appended to a recent one, the background notes job with its title
// regeneration, the two retries and the id forecast for a start. The page's commands
// `local_finalize_recording`, `retry_local_transcription`, `local_recording_id_for_start`
// and `retry_local_notes` are the public members below; the dispatcher reads their
// arguments and sends their replies.
//
// Ownership: one Transcriber per application context, built over the context's store,
// runtime and clock, which must outlive it. Notes jobs run as tasks of the runtime that
// nobody awaits and use the Transcriber: stop the runtime (or wait_for_notes_jobs) before
// destroying it.
//
// Threads: every member may be called from any coroutine of the runtime. File work runs on
// the runtime's blocking workers; companion runs are awaited without holding a thread.
// Appends into one recording are serialised by its append mutex. Every change of a
// recording's files (its audio, record, segments, transcript, note) is made on the newest
// record under the store's record lock, which no companion run holds, as one change through
// an intent record (storage/intent.h); the next start settles what a crash cut off
// (recover_interrupted_jobs).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/core/result.h"
#include "src/core/runtime.h"
#include "src/core/task_group.h"
#include "src/core/time.h"
#include "src/storage/intent.h"
#include "src/storage/records.h"
#include "src/transcribe/sidecar.h"
#include "src/vault/notes.h"
#include "src/vault/recording_store.h"

namespace vorn::transcribe {

// The reply of a finalize and of a transcription retry.
struct LocalTranscriptionResult {
  std::string backend = "local";
  std::string id;
  std::string title;
  storage::RecordingStatus status = storage::RecordingStatus::kDone;

  // {"backend", "id", "title", "status"}
  json::Value to_json() const;
};

// The arguments of `local_finalize_recording`.
struct FinalizeRequest {
  std::vector<uint8_t> audio;  // the whole MP3
  std::string title;
  std::string created_at;  // RFC 3339
  uint64_t duration_seconds = 0;
  std::optional<std::string> append_to;
  std::optional<bool> force_new;
};

// The name of a recording's note file when it has no vault audio.
inline constexpr std::string_view kLocalNoteFile = "qir-note.md";
// The clip file of an append, in the target's recording folder.
inline constexpr std::string_view kAppendClipFile = "append-clip.mp3";
// A recording's audio kept in its own folder when the vault cannot take it.
inline constexpr std::string_view kLocalAudioFile = "recording.mp3";

class Transcriber {
 public:
  Transcriber(vault::RecordingStore& store, Runtime& runtime, Clock& clock, SidecarOptions sidecar = {});
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // ---- the page's commands ----

  // Writes the audio into the vault as a new recording or appends it to a recent one,
  // transcribes it, stores segments, transcript and record, starts the notes job and replies.
  // Fails with the failing step's message, unchanged.
  asio::awaitable<Result<LocalTranscriptionResult>> local_finalize_recording(FinalizeRequest request);

  // Transcribes a stored recording again from its stored audio. "recording metadata/id
  // mismatch: requested={}, meta.id={}, derived={}", "read recording audio: {}", the store's
  // messages and those of the finalize.
  asio::awaitable<Result<LocalTranscriptionResult>> retry_local_transcription(std::string id);

  // The id a recording starting at `created_at` will belong to.
  asio::awaitable<Result<std::string>> local_recording_id_for_start(std::string created_at,
                                                                    std::optional<bool> force_new);

  // Clears the notes state, removes the notes and starts a new notes job; replies before the
  // companion runs. "no transcript available to generate notes", "remove stale note: {}".
  asio::awaitable<Status> retry_local_notes(std::string id);

  // ---- the jobs (public for tests and for the retry paths) ----

  asio::awaitable<Result<LocalTranscriptionResult>> run_local_transcription(FinalizeRequest request,
                                                                            fs::path hidden_folder);
  asio::awaitable<Result<LocalTranscriptionResult>> transcribe_new_recording(FinalizeRequest request,
                                                                             fs::path hidden_folder);
  asio::awaitable<Result<LocalTranscriptionResult>> append_clip_to_recording(FinalizeRequest request,
                                                                             fs::path hidden_folder,
                                                                             std::string target);

  // The background notes job of one recording: runs the companion's notes mode and stores
  // the note, the title and the outcome in the record. Reports nothing; logs its failures.
  // `intent` is the record of the job that started it (a finalize, an append, the retry),
  // now standing for the notes run; without one the run writes its own.
  asio::awaitable<void> generate_notes(fs::path recording_folder, fs::path models_folder, storage::RecordingMeta meta,
                                       std::optional<storage::Intent> intent = std::nullopt);

  // Starts generate_notes detached and counts it until it ends.
  void start_notes_job(fs::path recording_folder, fs::path models_folder, storage::RecordingMeta meta,
                       std::optional<storage::Intent> intent = std::nullopt);

  // Blocks until no finalize, retry or notes job runs, or `limit` passes (false then). For
  // tests and shutdown.
  bool wait_for_notes_jobs(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Finalizes whose audio is the recording's already (committed, its draft gone) and that wait
  // for the companion and the storing of its transcript. While one runs, the recorder window
  // that sent it has nothing left to lose: a Start may take its place. Any thread.
  int saves_past_their_audio() const { return saves_past_audio_.load(); }

  // The current UTC time as "2024-05-01T10:30:00.123456700+00:00" (fraction digits in
  // groups of three, as many as needed; never "Z").
  std::string now_rfc3339() const;

  vault::RecordingStore& store() { return store_; }
  Runtime& runtime() { return runtime_; }
  const SidecarOptions& sidecar() const { return sidecar_; }

 private:
  vault::RecordingStore& store_;
  Runtime& runtime_;
  Clock& clock_;
  const SidecarOptions sidecar_;

  // One running job (a finalize, a retry or a notes job) counted while it lives, however its frame
  // ends. It holds the runtime's task group too: a clean quit lets it write its recording
  // whole (for the quit's grace period) before it stops any task.
  class JobCount {
   public:
    explicit JobCount(Transcriber& owner);
    JobCount(const JobCount&) = delete;
    JobCount& operator=(const JobCount&) = delete;
    ~JobCount();

   private:
    Transcriber& owner_;
    TaskGroup::Hold hold_;
  };

  // Counts one finalize in saves_past_audio_ while it lives.
  class PastAudio {
   public:
    explicit PastAudio(Transcriber& owner) : owner_(owner) { ++owner_.saves_past_audio_; }
    PastAudio(const PastAudio&) = delete;
    PastAudio& operator=(const PastAudio&) = delete;
    ~PastAudio() { --owner_.saves_past_audio_; }

   private:
    Transcriber& owner_;
  };
  std::atomic<int> saves_past_audio_{0};

  std::mutex jobs_mutex_;
  std::condition_variable jobs_idle_;
  // The JobCounts alive: finalizes, transcription retries and notes jobs. Guarded by
  // jobs_mutex_.
  std::size_t counted_jobs_ = 0;
};

// The proposed title replaces a default one: when `meta.title_is_default` is true and the
// trimmed proposal is non-empty and differs from the title, the vault note (`note`, being
// written) and its audio are to be renamed after it, and `audio_file`, `title` and
// `title_is_default` follow. The rename is only planned: the caller makes it in one change
// with the record naming the new files (vault::add_note_rename), so the record never names
// an attachment that is gone. Logs "title regeneration: rename artifacts: {}" on failure.
// The caller holds the recording's record lock.
[[nodiscard]] std::optional<vault::NoteRename> regenerate_title(const vault::RecordingStore& store,
                                                                storage::RecordingMeta& meta,
                                                                const std::string& audio_file,
                                                                const std::optional<std::string>& proposed_title,
                                                                const vault::NoteText& note);

}  // namespace vorn::transcribe
