// The rows of local transcription and models: the finalize and the retries over the
// transcriber, the models' state and their downloads.
#include <sys/statvfs.h>

#include "src/commands/draft_saving.h"
#include "src/commands/rows.h"
#include "src/model_manager/download/download_commands.h"
#include "src/model_manager/readiness.h"
#include "src/storage/draft.h"
#include "src/transcribe/draft_recovery.h"
#include "src/transcribe/transcriber.h"

namespace vorn::commands::rows {

namespace {

// The finalize's own request, read key by key into its members and handed over whole.
struct FinalizeArgs : transcribe::FinalizeRequest {
  using F = transcribe::FinalizeRequest;
  // The pointers name members of the base struct; they work on a FinalizeArgs because it derives
  // from that struct.
  static constexpr auto keys() {
    return std::tuple{key("audio", &F::audio),          key("title", &F::title),
                      key("createdAt", &F::created_at), key("durationSeconds", &F::duration_seconds),
                      key("appendTo", &F::append_to),   key("forceNew", &F::force_new)};
  }
};
// An empty force_new is passed on as empty, so the transcriber can tell a missing key from false.
struct IdForStartArgs {
  std::string created_at;
  std::optional<bool> force_new;
  static constexpr auto keys() {
    return std::tuple{key("createdAt", &IdForStartArgs::created_at), key("forceNew", &IdForStartArgs::force_new)};
  }
};

// Whether the vault's disk may lack room for a finalize of `bytes` of audio: less free than
// twice the audio and a margin for its records, or the drafts waiting for room already.
bool short_of_room(vault::RecordingStore& store, uint64_t bytes) {
  if (store.drafts().room().full) return true;
  auto vault = store.vault_dir();
  struct statvfs st {};
  // An unknown vault folder or a failed statvfs counts as short of room. A wrong guess this way
  // costs one copy in memory; the opposite guess could leave a failure for lack of room with no
  // audio to hold.
  if (!vault || ::statvfs(vault->c_str(), &st) != 0) return true;
  // f_bavail counts the blocks open to ordinary users, without the share reserved for root, in
  // units of f_frsize. The cast comes before the product so that it is computed in 64 bits.
  const uint64_t free_bytes = uint64_t(st.f_bavail) * st.f_frsize;
  // The margin is 64 MiB. For 100 MiB of audio the limit is 2 * 100 + 64 = 264 MiB: with 263 MiB
  // free the disk is short, with exactly 264 MiB it is not.
  return free_bytes < 2 * bytes + (uint64_t(64) << 20);
}

}  // namespace

// The bodies that work through the transcriber or the downloads await them and are task rows; the
// model status is the one row here that answers at once.
std::vector<CommandRow> transcription_rows() {
  using enum ReplyKind;
  return {
      task_row<FinalizeArgs>("local_finalize_recording", kJson,
                             [](Call& c, FinalizeArgs& a) -> awaitable<R> {
                               transcribe::Transcriber& transcriber = *c.services().transcriber;
                               // Copied before the request is moved away, because the release and
                               // the failure text both need it after the await.
                               const std::string created_at = a.created_at;
                               // This moves only the base part of the arguments, and nothing is
                               // lost by it: FinalizeArgs adds no members of its own.
                               transcribe::FinalizeRequest request = std::move(a);
                               // A copy for a failure for lack of room, whose audio then waits in
                               // memory: only where the disk is short of room for it.
                               transcribe::FinalizeRequest kept;
                               // Must come before the request is moved into the transcriber, since
                               // it reads the audio's size and may copy the whole request. With
                               // enough room `kept` stays empty, and its empty audio later tells
                               // that there is no copy.
                               if (short_of_room(*c.services().store, request.audio.size())) kept = request;
                               auto result = co_await transcriber.local_finalize_recording(std::move(request));
                               SharedRef<vault::RecordingStore> store = c.services().store;
                               if (!result) {
                                 // The tests run from left to right, so hold_finalize_for_room is
                                 // called only for a lack of room and only with a copy at hand.
                                 // Any other error, or a disk that seemed roomy beforehand, gives
                                 // false without calling it. The failure text is then told which
                                 // case it was.
                                 const bool held = storage::is_no_room_error(result.error()) && !kept.audio.empty() &&
                                                   hold_finalize_for_room(*store, kept, result.error());
                                 // Empties this body's copy of the audio now, after the hold has
                                 // had its use of it, instead of keeping it until the coroutine
                                 // ends.
                                 kept = {};
                                 // Both outcomes tell the draft room, and each does so after its
                                 // own change: here after the hold, on success after the release.
                                 tell_draft_room(c.app(), store, c.services().transcriber);
                                 co_return fail(
                                     transcribe::finalize_failure_text(*store, created_at, result.error(), held));
                               }
                               // The creation time is the key under which a finalize is released,
                               // so a success also clears what an earlier failed call for the same
                               // recording left waiting.
                               store->drafts().release_finalize(created_at);
                               tell_draft_room(c.app(), store, c.services().transcriber);
                               // Only a success gets this far; the failure path has returned above
                               // without trying the unsaved drafts.
                               save_unsaved_drafts(c.app(), store, c.services().transcriber);
                               co_return Answer(result->to_json());
                             }),
      task_row<IdArgs>("retry_local_transcription", kJson,
                       [](Call& c, IdArgs& a) -> awaitable<R> {
                         transcribe::Transcriber& transcriber = *c.services().transcriber;
                         // The id is used once and so is moved. The result is a record with its
                         // own to_json, which is why the error check is written out here instead
                         // of using value_answer.
                         auto result = co_await transcriber.retry_local_transcription(std::move(a.id));
                         if (!result) co_return fail(result.error());
                         co_return Answer(result->to_json());
                       }),
      task_row<IdForStartArgs>("local_recording_id_for_start", kJson,
                               [](Call& c, IdForStartArgs& a) -> awaitable<R> {
                                 transcribe::Transcriber& transcriber = *c.services().transcriber;
                                 auto id = co_await transcriber.local_recording_id_for_start(std::move(a.created_at),
                                                                                             a.force_new);
                                 // value_answer passes an error on as the failure, or wraps the id
                                 // as the JSON reply.
                                 co_return value_answer(std::move(id));
                               }),
      task_row<IdArgs>("retry_local_notes", kNull,
                       [](Call& c, IdArgs& a) -> awaitable<R> {
                         transcribe::Transcriber& transcriber = *c.services().transcriber;
                         // The outcome is all that is reported: the row replies null on success,
                         // so the notes are not part of the answer.
                         Status started = co_await transcriber.retry_local_notes(std::move(a.id));
                         co_return answer_of(started);
                       }),
      at_once_row<NoArgs>("local_model_status", kJson,
                          [](Call& c, NoArgs&) -> R {
                            // The folder comes from the store in the services, so the status
                            // describes the models beside the store that the other rows use.
                            auto status = model_manager::local_model_status(c.services().store->data_root_dir());
                            if (!status) return fail(status.error());
                            return Answer(model_manager::to_json(*status));
                          }),
      task_row<NoArgs>("download_local_stt", kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         model_download::ModelDownloads& downloads = *c.services().downloads;
                         // The reply waits until this call completes, however long that takes. As
                         // a task row it holds up neither the UI thread nor the rows answered in
                         // call order.
                         Status done = co_await downloads.download_local_stt();
                         co_return answer_of(done);
                       }),
      task_row<NoArgs>("download_local_llm", kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         model_download::ModelDownloads& downloads = *c.services().downloads;
                         Status done = co_await downloads.download_local_llm();
                         co_return answer_of(done);
                       }),
  };
}

}  // namespace vorn::commands::rows
