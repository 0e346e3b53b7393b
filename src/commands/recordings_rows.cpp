// The rows of the recordings store: the vault folder, the recordings and their files, the
// notes and the audio waiting for its upload.
#include "src/commands/draft_saving.h"
#include "src/commands/rows.h"
#include "src/mic_capture/recording_capture.h"
#include "src/recording_state/recording_state.h"
#include "src/storage/draft.h"
#include "src/storage/pending_uploads.h"
#include "src/vault/library_commands.h"
#include "src/vault/recording_store.h"
#include "src/vault/vault_commands.h"

namespace vorn::commands::rows {

namespace {

struct PathArgs {
  std::string path;
  static constexpr auto keys() { return std::tuple{key("path", &PathArgs::path)}; }
};
// Shared by rename_local_recording and write_recording_note_title, which pass the same two values
// to different vault functions.
struct IdTitleArgs {
  std::string id;
  std::string title;
  static constexpr auto keys() { return std::tuple{key("id", &IdTitleArgs::id), key("title", &IdTitleArgs::title)}; }
};
// Kind stays a plain string here; the row passes it on unchecked, and the vault functions decide
// what to do with one they do not know.
struct IdKindArgs {
  std::string id;
  std::string kind;
  static constexpr auto keys() { return std::tuple{key("id", &IdKindArgs::id), key("kind", &IdKindArgs::kind)}; }
};
struct NoteArgs {
  std::string id;
  std::string markdown;
  static constexpr auto keys() { return std::tuple{key("id", &NoteArgs::id), key("markdown", &NoteArgs::markdown)}; }
};
// The meta is needed beyond the upload itself: its created_at also finds the draft to discard once
// the audio is buffered.
struct BufferAudioArgs {
  host::Bytes audio;
  storage::PendingUploadMeta meta;
  static constexpr auto keys() {
    return std::tuple{key("audio", &BufferAudioArgs::audio), key("meta", &BufferAudioArgs::meta)};
  }
};
struct CombineAudioArgs {
  // Passed on in the order the page gave, without sorting or dropping duplicates.
  std::vector<std::string> created_at_keys;
  static constexpr auto keys() { return std::tuple{key("createdAtKeys", &CombineAudioArgs::created_at_keys)}; }
};
struct CreatedAtArgs {
  std::string created_at;
  static constexpr auto keys() { return std::tuple{key("createdAt", &CreatedAtArgs::created_at)}; }
};
// Names a capture by its start, unlike CreatedAtArgs, which names a recording: the one leads to
// discard_capture, the other to discard_recording.
struct DraftCaptureArgs {
  std::string started_at;
  static constexpr auto keys() { return std::tuple{key("startedAt", &DraftCaptureArgs::started_at)}; }
};
// One piece of a recording in progress: the record and offset go to the draft book with the audio,
// while the capture and its frame serve to acknowledge the sound afterwards.
struct DraftPieceArgs {
  storage::DraftRecord draft;
  uint64_t offset = 0;
  host::Bytes audio;
  // The capture whose sound the page encodes, and the frame of its timeline the audio covers.
  std::optional<int64_t> capture;
  // Signed so that a negative number can be refused before the cast: -1 as uint64_t would be
  // 18446744073709551615 and acknowledge far more than was captured. Empty, zero or negative means
  // no acknowledgement.
  std::optional<int64_t> captured_frames;
  static constexpr auto keys() {
    return std::tuple{key("draft", &DraftPieceArgs::draft), key("offset", &DraftPieceArgs::offset),
                      key("audio", &DraftPieceArgs::audio), key("capture", &DraftPieceArgs::capture),
                      key("capturedFrames", &DraftPieceArgs::captured_frames)};
  }
};

}  // namespace

// The choice of row type is part of the behaviour. Commands made with in_order_row keep the order
// in which the page sent them, which the draft rows rely on: were a discard made at_once_row, it
// could overtake an earlier piece, and that piece would then bring the draft back.
std::vector<CommandRow> recordings_rows() {
  using enum ReplyKind;
  // The reply kind and the answer must agree: kNull rows here use answer_of, kBytes rows use
  // bytes_answer, and kJson rows give a value or JSON text.
  return {
      at_once_row<NoArgs>(
          "get_vault_dir", kJson,
          [](Call& c, NoArgs&) -> R { return value_answer(vault::get_vault_dir(*c.services().store)); }),
      at_once_row<PathArgs>("set_vault_dir", kNull,
                            [](Call& c, PathArgs& a) -> R {
                              host::App& app = c.app();
                              // Lets the vault code name the events to send without being handed
                              // the app itself.
                              auto changed = [&app](std::string_view event) { app.emit(std::string(event), nullptr); };
                              // Read once, just before the call; set_vault_dir gets the state as a
                              // flag and cannot see a recording that starts later.
                              bool recording = c.services().recording->is_active();
                              return answer_of(
                                  vault::set_vault_dir(*c.services().store, app.stores(), a.path, recording, changed));
                            }),
      at_once_row<NoArgs>("list_local_recordings", kJson,
                          [](Call& c, NoArgs&) -> R {
                            auto list = vault::list_local_recordings_json(*c.services().store);
                            if (!list) return fail(list.error());
                            // The list is already JSON text, so it is moved into the reply as such
                            // and not first built into a json::Value.
                            return Answer(JsonText{std::move(*list)});
                          }),
      at_once_row<IdArgs>("local_recording_status", kJson,
                          [](Call& c, IdArgs& a) -> R {
                            auto report = vault::local_recording_status(*c.services().store, a.id);
                            if (!report) return fail(report.error());
                            return Answer(report->to_json());
                          }),
      in_order_row<IdTitleArgs>("rename_local_recording", kNull,
                                [](Call& c, IdTitleArgs& a) -> R {
                                  return answer_of(vault::rename_local_recording(*c.services().store, a.id, a.title));
                                }),
      at_once_row<IdKindArgs>("read_recording_file", kJson,
                              [](Call& c, IdKindArgs& a) -> R {
                                auto file = vault::read_recording_file(*c.services().store, a.id, a.kind);
                                if (!file) return fail(file.error());
                                // There are two layers to open: a failed read has already returned
                                // an error, and an empty optional becomes null. The page can thus
                                // tell a file that is not there from one that could not be read.
                                return Answer(*file ? json::Value(**file) : json::Value(nullptr));
                              }),
      at_once_row<IdKindArgs>("open_recording_file", kNull,
                              [](Call& c, IdKindArgs& a) -> R {
                                return answer_of(
                                    vault::open_recording_file(*c.services().store, c.app().opener(), a.id, a.kind));
                              }),
      in_order_row<IdArgs>(
          "read_recording_audio", kBytes,
          [](Call& c, IdArgs& a) -> R { return bytes_answer(vault::read_recording_audio(*c.services().store, a.id)); }),
      at_once_row<IdArgs>(
          "read_recording_note", kJson,
          [](Call& c, IdArgs& a) -> R { return value_answer(vault::read_recording_note(*c.services().store, a.id)); }),
      in_order_row<NoteArgs>("write_recording_note", kNull,
                             [](Call& c, NoteArgs& a) -> R {
                               // Being in order, two quick saves of the same note are written as
                               // they were sent, so the older text does not end up on top.
                               return answer_of(vault::write_recording_note(*c.services().store, a.id, a.markdown));
                             }),
      at_once_row<IdArgs>("read_recording_note_title", kJson,
                          [](Call& c, IdArgs& a) -> R {
                            return value_answer(vault::read_recording_note_title(*c.services().store, a.id));
                          }),
      in_order_row<IdTitleArgs>("write_recording_note_title", kNull,
                                [](Call& c, IdTitleArgs& a) -> R {
                                  return answer_of(
                                      vault::write_recording_note_title(*c.services().store, a.id, a.title));
                                }),
      in_order_row<BufferAudioArgs>("buffer_pending_audio", kJson,
                                    [](Call& c, BufferAudioArgs& a) -> R {
                                      vault::RecordingStore& store = *c.services().store;
                                      // Buffering comes before the discard, and the discard
                                      // depends on it: if the copy fails, the draft stays and the
                                      // page gets the error.
                                      auto buffered = storage::buffer_pending_audio(store.env(), a.audio, a.meta);
                                      // The copy for the upload holds the audio now; the draft goes.
                                      if (buffered)
                                        store.drafts().discard_recording(a.meta.created_at, a.meta.created_at);
                                      return value_answer(std::move(buffered));
                                    }),
      at_once_row<NoArgs>("list_pending_uploads", kJson,
                          [](Call& c, NoArgs&) -> R {
                            auto list = storage::list_pending_uploads(c.services().store->env());
                            if (!list) return fail(list.error());
                            return Answer(storage::to_json_array(*list));
                          }),
      in_order_row<CombineAudioArgs>("combine_pending_audio", kBytes,
                                     [](Call& c, CombineAudioArgs& a) -> R {
                                       return bytes_answer(storage::combine_pending_audio(c.services().store->env(),
                                                                                          a.created_at_keys));
                                     }),
      in_order_row<CreatedAtArgs>("discard_pending_audio", kNull,
                                  [](Call& c, CreatedAtArgs& a) -> R {
                                    vault::RecordingStore& store = *c.services().store;
                                    // The user threw the recording away: its draft goes with it.
                                    store.drafts().discard_recording(a.created_at);
                                    // Here the draft goes first and whatever happens next. The
                                    // reply tells only how the discard of the pending audio went.
                                    return answer_of(storage::discard_pending_audio(store.env(), a.created_at));
                                  }),
      at_once_row<CreatedAtArgs>("reveal_pending_upload", kNull,
                                 [](Call& c, CreatedAtArgs& a) -> R {
                                   return answer_of(storage::reveal_pending_upload(c.services().store->env(),
                                                                                   c.app().opener(), a.created_at));
                                 }),
      // The recorder page's audio so far, held on disk while it records (storage/draft.h). In
      // the line of the file rows: a discard of the capture, or of its recording, sent after
      // a piece acts after that piece.
      in_order_row<DraftPieceArgs>("append_recording_draft", kJson,
                                   [](Call& c, DraftPieceArgs& a) -> R {
                                     vault::RecordingStore& store = *c.services().store;
                                     auto root = store.data_root_dir();
                                     // Without a data root nothing is appended or acknowledged,
                                     // and the page gets the error.
                                     if (!root) return fail(root.error());
                                     auto held = store.drafts().append(*root, a.draft, a.offset, a.audio);
                                     // Comes before the check of the result, because a failed
                                     // append may be the very one that found the disk full, and
                                     // the window must hear of it then too.
                                     tell_draft_room(c.app(), c.services().store, c.services().transcriber);
                                     // Leaving here skips the acknowledgement, so the capture is
                                     // not told that this sound was taken over.
                                     if (!held) return fail(held.error());
                                     // Held on disk now: the capture need not keep that sound for a
                                     // page in this one's place.
                                     if (a.captured_frames && *a.captured_frames > 0)
                                       c.services().recording_capture->acknowledge(
                                           a.capture ? std::optional<uint64_t>(uint64_t(*a.capture)) : std::nullopt,
                                           uint64_t(*a.captured_frames));
                                     // A successful append does not prove that the disk has room,
                                     // as pieces can also be held in memory. While the disk is
                                     // full, the watch does the retrying and no recovery is
                                     // started here.
                                     if (!store.drafts().room().full)
                                       save_unsaved_drafts(c.app(), c.services().store, c.services().transcriber);
                                     return Answer(json::Value(*held));
                                   }),
      // The page threw the capture away (an automatic recording stopped too soon): its draft
      // must not become a recording when the window goes.
      in_order_row<DraftCaptureArgs>("discard_recording_draft", kNull,
                                     [](Call& c, DraftCaptureArgs& a) -> R {
                                       vault::RecordingStore& store = *c.services().store;
                                       auto root = store.data_root_dir();
                                       if (!root) return fail(root.error());
                                       // Works on the capture's start time under the data root.
                                       // Pieces sent before this command have been appended by
                                       // now, so they are covered by the discard as well.
                                       return answer_of(store.drafts().discard_capture(*root, a.started_at));
                                     }),
  };
}

}  // namespace vorn::commands::rows
