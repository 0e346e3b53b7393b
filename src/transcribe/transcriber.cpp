#include "src/transcribe/transcriber.h"

#include <fmt/format.h>

#include "src/core/runtime.h"
#include "src/core/text.h"
#include "src/storage/append.h"
#include "src/storage/files.h"
#include "src/storage/names.h"
#include "src/vault/notes.h"

namespace vorn::transcribe {

json::Value LocalTranscriptionResult::to_json() const {
  json::Value out = json::Value::object();
  out["backend"] = backend;
  out["id"] = id;
  out["title"] = title;
  out["status"] = std::string(storage::to_text(status));
  return out;
}

Transcriber::JobCount::JobCount(Transcriber& owner) : owner_(owner), hold_(owner.runtime_.tasks().hold()) {
  std::lock_guard lock(owner_.jobs_mutex_);
  ++owner_.counted_jobs_;
}

Transcriber::JobCount::~JobCount() {
  std::lock_guard lock(owner_.jobs_mutex_);
  if (--owner_.counted_jobs_ == 0) owner_.jobs_idle_.notify_all();
}

Transcriber::Transcriber(vault::RecordingStore& store, Runtime& runtime, Clock& clock, SidecarOptions sidecar)
    : store_(store), runtime_(runtime), clock_(clock), sidecar_(std::move(sidecar)) {}

asio::awaitable<Result<LocalTranscriptionResult>> Transcriber::local_finalize_recording(FinalizeRequest request) {
  // Counted with the notes jobs, so a clean quit waits for the recording's files as well.
  JobCount counted(*this);
  auto hidden = store_.hidden_dir();
  if (!hidden) co_return fail(hidden.error());
  auto result = co_await run_local_transcription(std::move(request), *hidden);
  co_return result;
}

asio::awaitable<Result<LocalTranscriptionResult>> Transcriber::run_local_transcription(FinalizeRequest request,
                                                                                       fs::path hidden_folder) {
  // An explicit target that fails the id rule is dropped: the clip becomes a new recording.
  if (request.append_to) {
    std::string target = *request.append_to;
    if (storage::validate_recording_id(target)) {
      co_return co_await append_clip_to_recording(std::move(request), std::move(hidden_folder), std::move(target));
    }
    co_return co_await transcribe_new_recording(std::move(request), std::move(hidden_folder));
  }
  if (request.force_new.value_or(false)) {
    co_return co_await transcribe_new_recording(std::move(request), std::move(hidden_folder));
  }
  auto target =
      co_await runtime_.blocking([&] { return storage::find_appendable_recording(hidden_folder, request.created_at); });
  if (!target) co_return fail(target.error());
  if (*target) {
    std::string id = **target;
    co_return co_await append_clip_to_recording(std::move(request), std::move(hidden_folder), std::move(id));
  }
  co_return co_await transcribe_new_recording(std::move(request), std::move(hidden_folder));
}

asio::awaitable<Result<LocalTranscriptionResult>> Transcriber::retry_local_transcription(std::string id) {
  // Counted like a finalize: it rewrites the recording's files, which a clean quit waits for.
  JobCount counted(*this);
  struct Stored {
    storage::RecordingMeta meta;
    std::vector<uint8_t> audio;
    fs::path hidden;
  };
  // Steps that only read: the folder, its record and the stored audio must agree on the id.
  // Under the record lock, so that the audio is read under the name the record gives it
  // (a rename moves both together).
  auto stored = co_await runtime_.blocking([&]() -> Result<Stored> {
    auto hidden = store_.hidden_dir();
    if (!hidden) return fail(hidden.error());
    auto folder = store_.recording_dir(id);  // checks the id
    if (!folder) return fail(folder.error());
    auto guard = store_.record_locks().lock(*folder);
    auto meta = storage::read_recording_meta(*folder);
    if (!meta) return fail(meta.error());
    std::string derived = storage::recording_id_from_timestamp(meta->created_at);
    if (id != meta->id || id != derived) {
      return fail(
          fmt::format("recording metadata/id mismatch: requested={}, meta.id={}, derived={}", id, meta->id, derived));
    }
    // A copied record names another recording's attachment: rebuilding it would write that
    // audio and its note as this recording's.
    if (meta->audio_file) {
      if (auto own = vault::attachment_is_its_own(store_, *meta->audio_file); !own)
        return fail(fmt::format("retry transcription: {}; nothing was transcribed", own.error()));
    }
    Stored out{std::move(*meta), {}, *hidden};
    if (out.meta.audio_file) {
      auto audio = vault::read_vault_attachment(store_, *out.meta.audio_file);
      if (!audio) return fail(audio.error());
      out.audio = std::move(*audio);
    } else if (auto read = storage::append_file(*folder / kLocalAudioFile, out.audio); !read) {
      return fail(fmt::format("read recording audio: {}", read.error().message()));
    }
    return out;
  });
  if (!stored) co_return fail(stored.error());

  FinalizeRequest request{std::move(stored->audio),      stored->meta.title, stored->meta.created_at,
                          stored->meta.duration_seconds, std::nullopt,       false};
  co_return co_await run_local_transcription(std::move(request), stored->hidden);
}

asio::awaitable<Result<std::string>> Transcriber::local_recording_id_for_start(std::string created_at,
                                                                               std::optional<bool> force_new) {
  if (force_new.value_or(false)) co_return storage::recording_id_from_timestamp(created_at);
  co_return co_await runtime_.blocking([&]() -> Result<std::string> {
    auto hidden = store_.hidden_dir();
    if (!hidden) return fail(hidden.error());
    auto target = storage::find_appendable_recording(*hidden, created_at);
    if (!target) return fail(target.error());
    if (*target) return **target;
    return storage::recording_id_from_timestamp(created_at);
  });
}

void Transcriber::start_notes_job(fs::path recording_folder, fs::path models_folder, storage::RecordingMeta meta,
                                  std::optional<storage::Intent> intent) {
  // Counted from now (a quit before the job's first step still waits for it); the job's
  // frame holds the count, so it drops when the frame ends, however it ends.
  auto counted = std::make_shared<JobCount>(*this);
  auto job = [](Transcriber* self, [[maybe_unused]] std::shared_ptr<JobCount> counted, fs::path folder, fs::path models,
                storage::RecordingMeta meta, std::optional<storage::Intent> intent) -> asio::awaitable<void> {
    co_await self->generate_notes(std::move(folder), std::move(models), std::move(meta), std::move(intent));
  };
  runtime_.spawn(job(this, std::move(counted), std::move(recording_folder), std::move(models_folder), std::move(meta),
                     std::move(intent)),
                 "notes");
}

bool Transcriber::wait_for_notes_jobs(std::chrono::milliseconds limit) {
  std::unique_lock lock(jobs_mutex_);
  return jobs_idle_.wait_for(lock, limit, [this] { return counted_jobs_ == 0; });
}

std::string Transcriber::now_rfc3339() const { return rfc3339_utc_offset(clock_.wide_now()); }

}  // namespace vorn::transcribe
