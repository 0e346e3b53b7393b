// The table of the page's 73 commands. Each row: name, injected value, reply kind, run mode
// and the body; the row's argument struct gives its keys, their kinds and reading order.
//
// Adding a row's body (for example a meetings or updates command that waits today):
//   1. Give the command its argument struct below (or reuse one of the same keys), members
//      in the order the keys are read, and `keys()` naming each key. A member's type is its
//      kind: std::string text, bool boolean, uint64_t unsigned, std::optional<...> optional,
//      host::Bytes byte array, std::vector<std::string> list of texts,
//      std::map<std::string, std::string> object of texts, and any record with json::Decode.
//   2. Replace its waiting_row<...>(...) with at_once_row<Args>(...) or task_row<Args>(...)
//      and a body `[](Call& c, Args& a) -> R { ... }` (a task body returns awaitable<R> and
//      co_returns). The body gets `a` after every key was read and may move from it.
//   3. In a task body, name every value before it is awaited: g++ 12 destroys a temporary
//      written inside a co_await expression (a braced argument of the awaited call) twice.
//      Build the argument in a variable, then `co_await f(x, std::move(arg))`.
//   4. Add the row's case to the table test (tests/e2e/command_rows.test.mjs: its `cases`
//      and `order`), which refuses a wired row without one.
// The dispatcher checks each reply against the row's reply kind; the row's struct is the only
// place its keys are written, so a body cannot read a key its row does not list.
#include <boost/asio/awaitable.hpp>

#include "src/cloud/api_request.h"
#include "src/cloud/desktop_config.h"
#include "src/cloud/session.h"
#include "src/cloud/sign_in.h"
#include "src/cloud/transfers.h"
#include "src/commands/backend.h"
#include "src/commands/platform_commands.h"
#include "src/commands/dispatcher.h"
#include "src/commands/flows.h"
#include "src/commands/recording_state_commands.h"
#include "src/commands/windows.h"
#include "src/host/ui_await.h"
#include "src/meeting_notifications/control.h"
#include "src/meeting_notifications/inbox.h"
#include "src/meeting_notifications/meeting_start.h"
#include "src/meeting_notifications/prompts.h"
#include "src/mic_capture/mic_capture.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/model_manager/download/download_commands.h"
#include "src/model_manager/readiness.h"
#include "src/recording_state/recording_state.h"
#include "src/storage/pending_uploads.h"
#include "src/system_audio/system_audio_capture.h"
#include "src/transcribe/transcriber.h"
#include "src/tray_meeting/tracker.h"
#include "src/vault/library_commands.h"
#include "src/update_manager/check.h"
#include "src/update_manager/manager.h"
#include "src/update_manager/update_commands.h"
#include "src/vault/vault_commands.h"

namespace vorn::commands {

namespace {

using boost::asio::awaitable;
using host::key;
using host::NoArgs;
using R = Result<Answer>;

// ---- argument structs ----

struct MeetingPickerArgs {
  std::optional<int64_t> default_meeting_id;
  static constexpr auto keys() { return std::tuple{key("defaultMeetingId", &MeetingPickerArgs::default_meeting_id)}; }
};
struct StartRecordingArgs {
  std::optional<int64_t> meeting_id;
  std::optional<std::string> local_append_id;
  std::optional<bool> force_new;
  static constexpr auto keys() {
    return std::tuple{key("meetingId", &StartRecordingArgs::meeting_id),
                      key("localAppendId", &StartRecordingArgs::local_append_id),
                      key("forceNew", &StartRecordingArgs::force_new)};
  }
};
struct ShareTextArgs {
  std::string text;
  ShareAnchor anchor;
  static constexpr auto keys() { return std::tuple{key("text", &ShareTextArgs::text), key("anchor", &ShareTextArgs::anchor)}; }
};
struct PathArgs {
  std::string path;
  static constexpr auto keys() { return std::tuple{key("path", &PathArgs::path)}; }
};
struct IdArgs {
  std::string id;
  static constexpr auto keys() { return std::tuple{key("id", &IdArgs::id)}; }
};
struct IdTitleArgs {
  std::string id;
  std::string title;
  static constexpr auto keys() { return std::tuple{key("id", &IdTitleArgs::id), key("title", &IdTitleArgs::title)}; }
};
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
struct BufferAudioArgs {
  host::Bytes audio;
  storage::PendingUploadMeta meta;
  static constexpr auto keys() { return std::tuple{key("audio", &BufferAudioArgs::audio), key("meta", &BufferAudioArgs::meta)}; }
};
struct CombineAudioArgs {
  std::vector<std::string> created_at_keys;
  static constexpr auto keys() { return std::tuple{key("createdAtKeys", &CombineAudioArgs::created_at_keys)}; }
};
struct CreatedAtArgs {
  std::string created_at;
  static constexpr auto keys() { return std::tuple{key("createdAt", &CreatedAtArgs::created_at)}; }
};
struct TrayRecordingArgs {
  bool is_recording = false;
  bool is_paused = false;
  static constexpr auto keys() {
    return std::tuple{key("isRecording", &TrayRecordingArgs::is_recording), key("isPaused", &TrayRecordingArgs::is_paused)};
  }
};
struct FinalizeArgs {
  host::Bytes audio;
  std::string title;
  std::string created_at;
  uint64_t duration_seconds = 0;
  std::optional<std::string> append_to;
  std::optional<bool> force_new;
  static constexpr auto keys() {
    return std::tuple{key("audio", &FinalizeArgs::audio),
                      key("title", &FinalizeArgs::title),
                      key("createdAt", &FinalizeArgs::created_at),
                      key("durationSeconds", &FinalizeArgs::duration_seconds),
                      key("appendTo", &FinalizeArgs::append_to),
                      key("forceNew", &FinalizeArgs::force_new)};
  }
};
struct IdForStartArgs {
  std::string created_at;
  std::optional<bool> force_new;
  static constexpr auto keys() {
    return std::tuple{key("createdAt", &IdForStartArgs::created_at), key("forceNew", &IdForStartArgs::force_new)};
  }
};
struct ApiRequestArgs {
  std::string method;
  std::string path;
  std::optional<json::Value> body;
  static constexpr auto keys() {
    return std::tuple{key("method", &ApiRequestArgs::method), key("path", &ApiRequestArgs::path),
                      key("body", &ApiRequestArgs::body)};
  }
};
struct UploadFileArgs {
  std::string path;
  host::Bytes file_data;
  std::string file_name;
  std::map<std::string, std::string> fields;
  static constexpr auto keys() {
    return std::tuple{key("path", &UploadFileArgs::path), key("fileData", &UploadFileArgs::file_data),
                      key("fileName", &UploadFileArgs::file_name), key("fields", &UploadFileArgs::fields)};
  }
};
struct PutPresignedArgs {
  std::string url;
  host::Bytes data;
  std::string content_type;
  static constexpr auto keys() {
    return std::tuple{key("url", &PutPresignedArgs::url), key("data", &PutPresignedArgs::data),
                      key("contentType", &PutPresignedArgs::content_type)};
  }
};
struct MeetingAudioArgs {
  std::string meeting_id;
  std::optional<std::string> transcript_id;
  static constexpr auto keys() {
    return std::tuple{key("meetingId", &MeetingAudioArgs::meeting_id),
                      key("transcriptId", &MeetingAudioArgs::transcript_id)};
  }
};
// The rows of the meetings and the updates.
struct SubtitleArgs {
  std::optional<std::string> subtitle;
  static constexpr auto keys() { return std::tuple{key("subtitle", &SubtitleArgs::subtitle)}; }
};
struct StopArgs {
  bool stop = false;
  static constexpr auto keys() { return std::tuple{key("stop", &StopArgs::stop)}; }
};
struct SwitchArgs {
  bool switch_to = false;
  static constexpr auto keys() { return std::tuple{key("switch", &SwitchArgs::switch_to)}; }
};
struct RecordArgs {
  bool record = false;
  static constexpr auto keys() { return std::tuple{key("record", &RecordArgs::record)}; }
};
struct ExpandedArgs {
  bool expanded = false;
  static constexpr auto keys() { return std::tuple{key("expanded", &ExpandedArgs::expanded)}; }
};
struct ForceArgs {
  bool force = false;
  static constexpr auto keys() { return std::tuple{key("force", &ForceArgs::force)}; }
};
struct VersionArgs {
  std::string version;
  static constexpr auto keys() { return std::tuple{key("version", &VersionArgs::version)}; }
};
struct EnabledArgs {
  bool enabled = false;
  static constexpr auto keys() { return std::tuple{key("enabled", &EnabledArgs::enabled)}; }
};

// ---- helpers of the bodies ----

// An opener of windows.h as a task body: it runs on the UI thread and the task awaits it.
template <Status (*Opener)(host::App&)>
awaitable<R> open_window(Call& c, NoArgs&) {
  host::App& app = c.app();
  auto open = [&app] { return Opener(app); };
  Status opened = co_await host::on_ui(app, open);
  co_return answer_of(opened);
}

json::Value optional_number(std::optional<int64_t> value) { return value ? json::Value(*value) : json::Value(nullptr); }

// The service that serves a command; a configuration without it (a test that builds only
// part of the program) fails the command instead.
template <typename T>
Result<T*> serving(const std::shared_ptr<T>& object) {
  if (object) return object.get();
  return fail("this part of the program is not running");
}

// Runs `body` with the serving object, or fails when it is not there.
template <typename T, typename F>
R with(const std::shared_ptr<T>& service, F body) {
  auto object = serving(service);
  if (!object) return fail(object.error());
  return body(**object);
}

template <typename T>
R value_answer(Result<T> result) {
  if (!result) return fail(result.error());
  return Answer(json::Value(std::move(*result)));
}
R bytes_answer(Result<std::vector<uint8_t>> result) {
  if (!result) return fail(result.error());
  return Answer(std::move(*result));
}
template <typename T>
R json_answer(const Result<T>& result) {
  if (!result) return fail(result.error());
  return Answer(cloud::to_json(*result));
}
bool recording_active(const Services& services) {
  const auto& state = services.recording;
  return state && state->is_active();
}

// Every event of these commands goes to every window.
auto emit_to_all(host::App& app) {
  return [&app](const std::string& event, json::Value payload) { app.emit(event, std::move(payload)); };
}

// ---- rows of the application shell ----

std::vector<CommandSpec> shell_rows() {
  using enum Gets;
  using enum ReplyKind;
  return {
      task_row<NoArgs>("create_onboarding_window", kHandle, kNull, &open_window<open_onboarding_window>),
      task_row<NoArgs>("create_settings_window", kHandle, kNull, &open_window<open_settings_window>),
      task_row<NoArgs>("create_library_window", kHandle, kNull, &open_window<open_library_window>),
      task_row<MeetingPickerArgs>("open_meeting_picker", kHandle, kNull,
                                  [](Call& c, MeetingPickerArgs& a) -> awaitable<R> {
                                    Status opened = co_await open_meeting_picker_flow(c.app(), c.services(),
                                                                                      a.default_meeting_id);
                                    co_return answer_of(opened);
                                  }),
      task_row<StartRecordingArgs>("start_recording_window", kHandle, kNull,
                                   [](Call& c, StartRecordingArgs& a) -> awaitable<R> {
                                     Status started = co_await start_recording_flow(
                                         c.app(), c.services(), a.meeting_id, std::move(a.local_append_id), a.force_new);
                                     co_return answer_of(started);
                                   }),
      at_once_row<NoArgs>("platform_capabilities", kNothing, kJson,
                          [](Call&, NoArgs&) -> R { return Answer(platform_capabilities()); }),
      at_once_row<NoArgs>("auto_record_supported", kNothing, kJson,
                          [](Call&, NoArgs&) -> R { return Answer(json::Value(true)); }),
      at_once_row<NoArgs>("check_microphone_permission", kNothing, kJson, [](Call&, NoArgs&) -> R {
        return Answer(json::Value(mic_capture::check_microphone_permission()));
      }),
      at_once_row<NoArgs>("check_screen_capture_permission", kNothing, kJson,
                          [](Call&, NoArgs&) -> R { return Answer(json::Value(true)); }),
      at_once_row<NoArgs>("request_screen_capture_permission", kNothing, kJson,
                          [](Call&, NoArgs&) -> R { return Answer(json::Value(true)); }),
      at_once_row<ShareTextArgs>("share_text_native", kNothing, kNull,
                                 [](Call&, ShareTextArgs&) -> R { return fail(kNativeShareUnsupported); }),
      at_once_row<NoArgs>("start_microphone_capture", kHandle, kNull,
                          [](Call&, NoArgs&) -> R { return answer_of(mic_capture::start_microphone_capture()); }),
      at_once_row<NoArgs>("stop_microphone_capture", kNothing, kNull,
                          [](Call&, NoArgs&) -> R { return answer_of(mic_capture::stop_microphone_capture()); }),
  };
}

// ---- rows of the recordings store ----

std::vector<CommandSpec> store_rows() {
  using enum Gets;
  using enum ReplyKind;
  return {
      at_once_row<NoArgs>("get_vault_dir", kNothing, kJson,
                          [](Call& c, NoArgs&) -> R {
                            return with(c.services().store, [](auto& store) { return value_answer(vault::get_vault_dir(store)); });
                          }),
      at_once_row<PathArgs>("set_vault_dir", kHandle, kNull,
                            [](Call& c, PathArgs& a) -> R {
                              return with(c.services().store, [&](auto& store) {
                                host::App& app = c.app();
                                auto changed = [&app](std::string_view event) { app.emit(std::string(event), nullptr); };
                                return answer_of(
                                    vault::set_vault_dir(store, app.stores(), a.path, recording_active(c.services()), changed));
                              });
                            }),
      at_once_row<NoArgs>("list_local_recordings", kNothing, kJson,
                          [](Call& c, NoArgs&) -> R {
                            return with(c.services().store, [](auto& store) -> R {
                              auto list = vault::list_local_recordings(store);
                              if (!list) return fail(list.error());
                              return Answer(storage::to_json_array(*list));
                            });
                          }),
      at_once_row<IdArgs>("local_recording_status", kNothing, kJson,
                          [](Call& c, IdArgs& a) -> R {
                            return with(c.services().store, [&](auto& store) -> R {
                              auto report = vault::local_recording_status(store, a.id);
                              if (!report) return fail(report.error());
                              return Answer(report->to_json());
                            });
                          }),
      at_once_row<IdTitleArgs>("rename_local_recording", kNothing, kNull,
                               [](Call& c, IdTitleArgs& a) -> R {
                                 return with(c.services().store, [&](auto& store) {
                                   return answer_of(vault::rename_local_recording(store, a.id, a.title));
                                 });
                               }),
      at_once_row<IdKindArgs>("read_recording_file", kNothing, kJson,
                              [](Call& c, IdKindArgs& a) -> R {
                                return with(c.services().store, [&](auto& store) -> R {
                                  auto file = vault::read_recording_file(store, a.id, a.kind);
                                  if (!file) return fail(file.error());
                                  return Answer(*file ? json::Value(**file) : json::Value(nullptr));
                                });
                              }),
      at_once_row<IdKindArgs>("open_recording_file", kHandle, kNull,
                              [](Call& c, IdKindArgs& a) -> R {
                                return with(c.services().store, [&](auto& store) {
                                  return answer_of(vault::open_recording_file(store, c.app().opener(), a.id, a.kind));
                                });
                              }),
      at_once_row<IdArgs>("read_recording_audio", kNothing, kBytes,
                          [](Call& c, IdArgs& a) -> R {
                            return with(
                                c.services().store, [&](auto& store) { return bytes_answer(vault::read_recording_audio(store, a.id)); });
                          }),
      at_once_row<IdArgs>("read_recording_note", kNothing, kJson,
                          [](Call& c, IdArgs& a) -> R {
                            return with(
                                c.services().store, [&](auto& store) { return value_answer(vault::read_recording_note(store, a.id)); });
                          }),
      at_once_row<NoteArgs>("write_recording_note", kNothing, kNull,
                            [](Call& c, NoteArgs& a) -> R {
                              return with(c.services().store, [&](auto& store) {
                                return answer_of(vault::write_recording_note(store, a.id, a.markdown));
                              });
                            }),
      at_once_row<IdArgs>("read_recording_note_title", kNothing, kJson,
                          [](Call& c, IdArgs& a) -> R {
                            return with(c.services().store, [&](auto& store) {
                              return value_answer(vault::read_recording_note_title(store, a.id));
                            });
                          }),
      at_once_row<IdTitleArgs>("write_recording_note_title", kNothing, kNull,
                               [](Call& c, IdTitleArgs& a) -> R {
                                 return with(c.services().store, [&](auto& store) {
                                   return answer_of(vault::write_recording_note_title(store, a.id, a.title));
                                 });
                               }),
      at_once_row<BufferAudioArgs>("buffer_pending_audio", kNothing, kJson,
                                   [](Call& c, BufferAudioArgs& a) -> R {
                                     return with(c.services().store, [&](auto& store) {
                                       return value_answer(storage::buffer_pending_audio(store.env(), a.audio, a.meta));
                                     });
                                   }),
      at_once_row<NoArgs>("list_pending_uploads", kNothing, kJson,
                          [](Call& c, NoArgs&) -> R {
                            return with(c.services().store, [](auto& store) -> R {
                              auto list = storage::list_pending_uploads(store.env());
                              if (!list) return fail(list.error());
                              return Answer(storage::to_json_array(*list));
                            });
                          }),
      at_once_row<CombineAudioArgs>("combine_pending_audio", kNothing, kBytes,
                                    [](Call& c, CombineAudioArgs& a) -> R {
                                      return with(c.services().store, [&](auto& store) {
                                        return bytes_answer(storage::combine_pending_audio(store.env(), a.created_at_keys));
                                      });
                                    }),
      at_once_row<CreatedAtArgs>("discard_pending_audio", kNothing, kNull,
                                 [](Call& c, CreatedAtArgs& a) -> R {
                                   return with(c.services().store, [&](auto& store) {
                                     return answer_of(storage::discard_pending_audio(store.env(), a.created_at));
                                   });
                                 }),
      at_once_row<CreatedAtArgs>("reveal_pending_upload", kHandle, kNull,
                                 [](Call& c, CreatedAtArgs& a) -> R {
                                   return with(c.services().store, [&](auto& store) {
                                     return answer_of(
                                         storage::reveal_pending_upload(store.env(), c.app().opener(), a.created_at));
                                   });
                                 }),
  };
}

// ---- rows of audio capture and recording control ----

std::vector<CommandSpec> capture_rows() {
  using enum Gets;
  using enum ReplyKind;
  return {
      task_row<TrayRecordingArgs>("set_tray_recording", kHandle, kNull,
                                  [](Call& c, TrayRecordingArgs& a) -> awaitable<R> {
                                    set_tray_recording(c.app(), c.services(), a.is_recording, a.is_paused);
                                    co_return null_answer();
                                  }),
      task_row<NoArgs>("get_active_recording_meeting_id", kHandle, kJson,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         co_return Answer(optional_number(get_active_recording_meeting_id(c.services())));
                       }),
      task_row<NoArgs>("request_microphone_permission", kNothing, kJson,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         Runtime& runtime = c.app().runtime();
                         auto granted = co_await mic_monitor::request_microphone_permission(runtime);
                         if (!granted) co_return fail(granted.error());
                         co_return Answer(std::move(*granted));
                       }),
      at_once_row<NoArgs>("start_system_audio_capture", kHandle, kNull,
                          [](Call& c, NoArgs&) -> R {
                            return with(c.services().system_audio, [&c](auto& capture) -> R {
                              auto started = system_audio::start_system_audio_capture(capture, emit_to_all(c.app()));
                              if (!started) return fail(started.error());
                              return null_answer();
                            });
                          }),
      at_once_row<NoArgs>("stop_system_audio_capture", kNothing, kNull,
                          [](Call& c, NoArgs&) -> R {
                            return with(c.services().system_audio, [](auto& capture) -> R {
                              auto stopped = system_audio::stop_system_audio_capture(capture);
                              if (!stopped) return fail(stopped.error());
                              return null_answer();
                            });
                          }),
      task_row<NoArgs>("sync_auto_record", kHandle, kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         co_return with(c.services().mic_monitor, [&c](auto& manager) -> R {
                           auto synced = mic_monitor::sync_auto_record(manager, c.app().runtime(), c.app().clock());
                           if (!synced) return fail(synced.error());
                           return null_answer();
                         });
                       }),
      at_once_row<NoArgs>("request_mic_monitor_rearm", kHandle, kNull,
                          [](Call& c, NoArgs&) -> R {
                            return with(c.services().mic_monitor, [](auto& manager) -> R {
                              auto rearmed = mic_monitor::request_mic_monitor_rearm(manager);
                              if (!rearmed) return fail(rearmed.error());
                              return null_answer();
                            });
                          }),
  };
}

// ---- rows of local transcription and models ----

std::vector<CommandSpec> transcription_rows() {
  using enum Gets;
  using enum ReplyKind;
  return {
      task_row<FinalizeArgs>("local_finalize_recording", kNothing, kJson,
                             [](Call& c, FinalizeArgs& a) -> awaitable<R> {
                               auto transcriber = serving(c.services().transcriber);
                               if (!transcriber) co_return fail(transcriber.error());
                               transcribe::FinalizeRequest request{std::move(a.audio), std::move(a.title),
                                                                   std::move(a.created_at), a.duration_seconds,
                                                                   std::move(a.append_to), a.force_new};
                               auto result = co_await (*transcriber)->local_finalize_recording(std::move(request));
                               if (!result) co_return fail(result.error());
                               co_return Answer(result->to_json());
                             }),
      task_row<IdArgs>("retry_local_transcription", kNothing, kJson,
                       [](Call& c, IdArgs& a) -> awaitable<R> {
                         auto transcriber = serving(c.services().transcriber);
                         if (!transcriber) co_return fail(transcriber.error());
                         auto result = co_await (*transcriber)->retry_local_transcription(std::move(a.id));
                         if (!result) co_return fail(result.error());
                         co_return Answer(result->to_json());
                       }),
      task_row<IdForStartArgs>("local_recording_id_for_start", kNothing, kJson,
                               [](Call& c, IdForStartArgs& a) -> awaitable<R> {
                                 auto transcriber = serving(c.services().transcriber);
                                 if (!transcriber) co_return fail(transcriber.error());
                                 auto id = co_await (*transcriber)->local_recording_id_for_start(std::move(a.created_at),
                                                                                               a.force_new);
                                 co_return value_answer(std::move(id));
                               }),
      task_row<IdArgs>("retry_local_notes", kNothing, kNull,
                       [](Call& c, IdArgs& a) -> awaitable<R> {
                         auto transcriber = serving(c.services().transcriber);
                         if (!transcriber) co_return fail(transcriber.error());
                         Status started = co_await (*transcriber)->retry_local_notes(std::move(a.id));
                         co_return answer_of(started);
                       }),
      at_once_row<NoArgs>("local_model_status", kNothing, kJson,
                          [](Call& c, NoArgs&) -> R {
                            auto status = model_manager::local_model_status(c.services().store->data_root_dir());
                            if (!status) return fail(status.error());
                            return Answer(model_manager::to_json(*status));
                          }),
      task_row<NoArgs>("download_local_stt", kHandle, kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         auto downloads = serving(c.services().downloads);
                         if (!downloads) co_return fail(downloads.error());
                         Status done = co_await (*downloads)->download_local_stt();
                         co_return answer_of(done);
                       }),
      task_row<NoArgs>("download_local_llm", kHandle, kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         auto downloads = serving(c.services().downloads);
                         if (!downloads) co_return fail(downloads.error());
                         Status done = co_await (*downloads)->download_local_llm();
                         co_return answer_of(done);
                       }),
  };
}

// ---- rows of the cloud service client and sign-in ----

std::vector<CommandSpec> cloud_rows() {
  using enum Gets;
  using enum ReplyKind;
  return {
      task_row<NoArgs>("sign_out", kHandle, kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         co_return with(c.services().cloud, [](auto& cloud) { return answer_of(cloud::sign_out(cloud)); });
                       }),
      task_row<NoArgs>("check_session", kHandle, kJson,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         auto cloud = serving(c.services().cloud);
                         if (!cloud) co_return fail(cloud.error());
                         auto session = co_await cloud::check_session(**cloud);
                         co_return json_answer(session);
                       }),
      task_row<ApiRequestArgs>("api_request", kHandle, kJson,
                               [](Call& c, ApiRequestArgs& a) -> awaitable<R> {
                                 auto cloud = serving(c.services().cloud);
                                 if (!cloud) co_return fail(cloud.error());
                                 cloud::ApiRequestArgs request{std::move(a.method), std::move(a.path), std::move(a.body)};
                                 auto response = co_await cloud::api_request(**cloud, std::move(request));
                                 co_return json_answer(response);
                               }),
      task_row<UploadFileArgs>("upload_file", kHandle, kJson,
                               [](Call& c, UploadFileArgs& a) -> awaitable<R> {
                                 auto cloud = serving(c.services().cloud);
                                 if (!cloud) co_return fail(cloud.error());
                                 cloud::UploadArgs upload{std::move(a.path), std::move(a.file_data),
                                                          std::move(a.file_name), std::move(a.fields)};
                                 auto response = co_await cloud::upload_file(**cloud, std::move(upload));
                                 co_return json_answer(response);
                               }),
      task_row<PutPresignedArgs>("put_presigned", kNothing, kJson,
                                 [](Call& c, PutPresignedArgs& a) -> awaitable<R> {
                                   auto cloud = serving(c.services().cloud);
                                   if (!cloud) co_return fail(cloud.error());
                                   cloud::PresignedArgs put{std::move(a.url), std::move(a.data),
                                                            std::move(a.content_type)};
                                   auto status = co_await cloud::put_presigned(**cloud, std::move(put));
                                   if (!status) co_return fail(status.error());
                                   co_return Answer(json::Value(uint64_t(*status)));
                                 }),
      task_row<MeetingAudioArgs>("fetch_meeting_audio", kHandle, kBytes,
                                 [](Call& c, MeetingAudioArgs& a) -> awaitable<R> {
                                   auto cloud = serving(c.services().cloud);
                                   if (!cloud) co_return fail(cloud.error());
                                   cloud::AudioArgs audio{std::move(a.meeting_id), std::move(a.transcript_id)};
                                   auto bytes = co_await cloud::fetch_meeting_audio(**cloud, std::move(audio));
                                   co_return bytes_answer(std::move(bytes));
                                 }),
      task_row<NoArgs>("google_sign_in", kWindow, kJson,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         auto cloud = serving(c.services().cloud);
                         if (!cloud) co_return fail(cloud.error());
                         host::App& app = c.app();
                         // An event sent through the calling window reaches every window.
                         cloud::EventSink emit = [&app](const std::string& event, const json::Value& payload) {
                           app.emit(event, payload);
                         };
                         auto result = co_await cloud::google_sign_in(**cloud, app.opener(), std::move(emit));
                         co_return json_answer(result);
                       }),
      task_row<NoArgs>("cancel_google_sign_in", kWindow, kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         co_return with(c.services().cloud, [&c](auto& cloud) {
                           host::App& app = c.app();
                           cloud::cancel_google_sign_in(cloud, [&app](const std::string& event,
                                                                      const json::Value& payload) {
                             app.emit(event, payload);
                           });
                           return null_answer();
                         });
                       }),
      at_once_row<NoArgs>("get_desktop_config", kNothing, kJson,
                          [](Call& c, NoArgs&) -> R {
                            return with(c.services().cloud, [](auto& cloud) -> R {
                              return Answer(cloud::to_json(cloud::get_desktop_config(cloud)));
                            });
                          }),
  };
}

// ---- rows waiting for their modules ----

std::vector<CommandSpec> meeting_rows() {
  using enum Gets;
  using enum ReplyKind;
  using namespace meeting_notifications;
  // The prompt commands only queue their window work on the UI thread and reply at once.
  return {
      task_row<NoArgs>("sync_meeting_notifications", kHandle, kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         sync_meeting_notifications(c.app(), c.services().notifications);
                         co_return null_answer();
                       }),
      task_row<NoArgs>("stop_meeting_notifications", kHandle, kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         stop_notification_task(c.services().notifications.get());
                         co_return null_answer();
                       }),
      task_row<NoArgs>("sync_tray_meeting", kHandle, kNull,
                       [](Call& c, NoArgs&) -> awaitable<R> {
                         tray_meeting::sync_featured_meeting_tracker(c.app().runtime(), c.services().tray_meeting);
                         co_return null_answer();
                       }),
      at_once_row<SubtitleArgs>("show_silence_prompt", kHandle, kNull,
                                [](Call& c, SubtitleArgs& a) -> R {
                                  post_open_prompt(c.app(), kSilencePrompt, std::move(a.subtitle));
                                  return null_answer();
                                }),
      at_once_row<NoArgs>("dismiss_silence_prompt", kHandle, kNull,
                          [](Call& c, NoArgs&) -> R {
                            post_close_prompt(c.app(), kSilencePrompt);
                            return null_answer();
                          }),
      at_once_row<StopArgs>("resolve_silence_prompt", kHandle, kNull,
                            [](Call& c, StopArgs& a) -> R {
                              resolve_silence_prompt(c.app(), a.stop);
                              return null_answer();
                            }),
      at_once_row<SubtitleArgs>("show_meeting_switch_prompt", kHandle, kNull,
                                [](Call& c, SubtitleArgs& a) -> R {
                                  post_open_prompt(c.app(), kMeetingSwitchPrompt, std::move(a.subtitle));
                                  return null_answer();
                                }),
      at_once_row<NoArgs>("dismiss_meeting_switch_prompt", kHandle, kNull,
                          [](Call& c, NoArgs&) -> R {
                            post_close_prompt(c.app(), kMeetingSwitchPrompt);
                            return null_answer();
                          }),
      at_once_row<SwitchArgs>("resolve_meeting_switch_prompt", kHandle, kNull,
                              [](Call& c, SwitchArgs& a) -> R {
                                resolve_meeting_switch_prompt(c.app(), a.switch_to);
                                return null_answer();
                              }),
      task_row<RecordArgs>("resolve_meeting_prompt", kHandle, kNull,
                           [](Call& c, RecordArgs& a) -> awaitable<R> {
                             // An answer that no prompt waits for is dropped.
                             if (const auto& decision = c.services().prompt_decision) decision->deliver(a.record);
                             co_return null_answer();
                           }),
      task_row<ExpandedArgs>("resize_meeting_prompt", kHandle, kNull,
                             [](Call& c, ExpandedArgs& a) -> awaitable<R> {
                               post_resize_prompt(c.app(), kMeetingPrompt, a.expanded);
                               co_return null_answer();
                             }),
      task_row<ExpandedArgs>("resize_silence_prompt", kHandle, kNull,
                             [](Call& c, ExpandedArgs& a) -> awaitable<R> {
                               post_resize_prompt(c.app(), kSilencePrompt, a.expanded);
                               co_return null_answer();
                             }),
      task_row<ExpandedArgs>("resize_meeting_switch_prompt", kHandle, kNull,
                             [](Call& c, ExpandedArgs& a) -> awaitable<R> {
                               post_resize_prompt(c.app(), kMeetingSwitchPrompt, a.expanded);
                               co_return null_answer();
                             }),
      at_once_row<NoArgs>("take_pending_meeting_prep", kNothing, kJson,
                          [](Call& c, NoArgs&) -> R {
                            const auto& pending = c.services().pending_prep;
                            return Answer(optional_number(pending ? pending->take() : std::nullopt));
                          }),
  };
}

// The check replies null for every outcome: the page learns it from the events.
awaitable<R> update_check(Call& c, ForceArgs& a) {
  const bool force = a.force;
  std::shared_ptr<update_manager::Manager> manager = c.services().updates;
  co_await update_manager::run_update_check(c.app(), std::move(manager), force);
  co_return null_answer();
}

// Replies only on failure: on success the process becomes the new version.
awaitable<R> update_install_and_relaunch(Call& c, NoArgs&) {
  Status installed = co_await update_manager::update_install_and_relaunch(c.app());
  co_return answer_of(installed);
}

std::vector<CommandSpec> update_rows() {
  using enum Gets;
  using enum ReplyKind;
  using update_manager::Manager;
  return {
      task_row<ForceArgs>("update_check", kHandle, kNull, &update_check),
      at_once_row<NoArgs>("update_get_state", kHandle, kJson,
                          [](Call& c, NoArgs&) -> R {
                            return with(c.services().updates, [](Manager& m) -> R { return Answer(update_manager::update_get_state(m)); });
                          }),
      at_once_row<NoArgs>("update_snooze", kHandle, kNull,
                          [](Call& c, NoArgs&) -> R {
                            return with(c.services().updates, [&c](Manager& m) {
                              return answer_of(update_manager::update_snooze(m, c.app().stores(), c.app().clock()));
                            });
                          }),
      at_once_row<VersionArgs>("update_skip_version", kHandle, kNull,
                               [](Call& c, VersionArgs& a) -> R {
                                 return with(c.services().updates, [&](Manager& m) {
                                   return answer_of(update_manager::update_skip_version(m, c.app().stores(), a.version));
                                 });
                               }),
      at_once_row<EnabledArgs>("update_set_auto_check", kHandle, kNull,
                               [](Call& c, EnabledArgs& a) -> R {
                                 return with(c.services().updates, [&](Manager& m) {
                                   update_manager::update_set_auto_check(m, c.app().stores(), a.enabled);
                                   return null_answer();
                                 });
                               }),
      task_row<NoArgs>("update_install_and_relaunch", kHandle, kNull, &update_install_and_relaunch),
  };
}

std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> table;
  for (auto rows : {shell_rows, store_rows, capture_rows, transcription_rows, cloud_rows, meeting_rows, update_rows})
    for (CommandSpec& row : rows()) table.push_back(std::move(row));
  return table;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

}  // namespace vorn::commands
