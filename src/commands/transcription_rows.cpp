// The rows of local transcription and models: the finalize and the retries over the
// transcriber, the models' state and their downloads.
#include "src/commands/draft_saving.h"
#include "src/commands/rows.h"
#include "src/model_manager/download/download_commands.h"
#include "src/model_manager/readiness.h"
#include "src/transcribe/draft_recovery.h"
#include "src/transcribe/transcriber.h"

namespace vorn::commands::rows {

namespace {

struct FinalizeArgs {
  host::Bytes audio;
  std::string title;
  std::string created_at;
  uint64_t duration_seconds = 0;
  std::optional<std::string> append_to;
  std::optional<bool> force_new;
  static constexpr auto keys() {
    return std::tuple{
        key("audio", &FinalizeArgs::audio),          key("title", &FinalizeArgs::title),
        key("createdAt", &FinalizeArgs::created_at), key("durationSeconds", &FinalizeArgs::duration_seconds),
        key("appendTo", &FinalizeArgs::append_to),   key("forceNew", &FinalizeArgs::force_new)};
  }
};
struct IdForStartArgs {
  std::string created_at;
  std::optional<bool> force_new;
  static constexpr auto keys() {
    return std::tuple{key("createdAt", &IdForStartArgs::created_at), key("forceNew", &IdForStartArgs::force_new)};
  }
};

}  // namespace

std::vector<CommandRow> transcription_rows() {
  using enum ReplyKind;
  return {
      task_row<FinalizeArgs>("local_finalize_recording", kJson,
                             [](Call& c, FinalizeArgs& a) -> awaitable<R> {
                               transcribe::Transcriber& transcriber = *c.services().transcriber;
                               const std::string created_at = a.created_at;
                               transcribe::FinalizeRequest request{std::move(a.audio),      std::move(a.title),
                                                                   std::move(a.created_at), a.duration_seconds,
                                                                   std::move(a.append_to),  a.force_new};
                               auto result = co_await transcriber.local_finalize_recording(std::move(request));
                               SharedRef<vault::RecordingStore> store = c.services().store;
                               if (!result)
                                 co_return fail(transcribe::finalize_failure_text(*store, created_at, result.error()));
                               save_unsaved_drafts(c.app(), store);
                               co_return Answer(result->to_json());
                             }),
      task_row<IdArgs>("retry_local_transcription", kJson,
                       [](Call& c, IdArgs& a) -> awaitable<R> {
                         transcribe::Transcriber& transcriber = *c.services().transcriber;
                         auto result = co_await transcriber.retry_local_transcription(std::move(a.id));
                         if (!result) co_return fail(result.error());
                         co_return Answer(result->to_json());
                       }),
      task_row<IdForStartArgs>("local_recording_id_for_start", kJson,
                               [](Call& c, IdForStartArgs& a) -> awaitable<R> {
                                 transcribe::Transcriber& transcriber = *c.services().transcriber;
                                 auto id = co_await transcriber.local_recording_id_for_start(std::move(a.created_at),
                                                                                             a.force_new);
                                 co_return value_answer(std::move(id));
                               }),
      task_row<IdArgs>("retry_local_notes", kNull,
                       [](Call& c, IdArgs& a) -> awaitable<R> {
                         transcribe::Transcriber& transcriber = *c.services().transcriber;
                         Status started = co_await transcriber.retry_local_notes(std::move(a.id));
                         co_return answer_of(started);
                       }),
      at_once_row<NoArgs>("local_model_status", kJson,
                          [](Call& c, NoArgs&) -> R {
                            auto status = model_manager::local_model_status(c.services().store->data_root_dir());
                            if (!status) return fail(status.error());
                            return Answer(model_manager::to_json(*status));
                          }),
      task_row<NoArgs>("download_local_stt", kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         model_download::ModelDownloads& downloads = *c.services().downloads;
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
