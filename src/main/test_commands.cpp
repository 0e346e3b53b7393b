#include "src/main/test_commands.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "config/windows.h"
#include "src/cloud/sign_in.h"
#include "src/commands/dispatcher.h"
#include "src/commands/draft_saving.h"
#include "src/host/args.h"
#include "src/meeting_notifications/prompts.h"
#include "src/mic_monitor/mic_monitor.h"
#include "src/model_manager/download/download_commands.h"
#include "src/recorder_pill/recorder_pill.h"
#include "src/system_audio/loopback_thread.h"
#include "src/ui_flows/backend_choice.h"
#include "src/ui_flows/capture_flows.h"
#include "src/ui_flows/tray_actions.h"
#include "src/ui_flows/windows.h"
#include "src/update_manager/check.h"
#include "src/vault/vault_commands.h"

namespace vorn {

#ifdef VORN_TEST_HOOKS
namespace {

using host::key;

struct EchoBytesArgs {
  host::Bytes data;
  static constexpr auto keys() { return std::tuple{key("data", &EchoBytesArgs::data)}; }
};

struct EmitArgs {
  std::string event;
  std::optional<host::Json> payload;
  std::optional<std::string> window;
  static constexpr auto keys() {
    return std::tuple{key("event", &EmitArgs::event), key("payload", &EmitArgs::payload),
                      key("window", &EmitArgs::window)};
  }
};

struct StallArgs {
  uint64_t milliseconds = 0;
  static constexpr auto keys() { return std::tuple{key("milliseconds", &StallArgs::milliseconds)}; }
};

// A key's kind as the page contract test names it.
std::string_view kind_name(host::ArgKind kind) {
  using enum host::ArgKind;
  switch (kind) {
    case kText:
      return "text";
    case kBoolean:
      return "boolean";
    case kU64:
      return "u64";
    case kOptI64:
      return "optI64";
    case kOptText:
      return "optText";
    case kOptBool:
      return "optBool";
    case kOptJson:
      return "optJson";
    case kByteArray:
      return "byteArray";
    case kTextList:
      return "textList";
    case kTextMap:
      return "textMap";
    case kRecord:
      return "record";
  }
  return "unknown";
}

// Every event the back end sends to the pages, by the names its modules send them under.
host::Json backend_events() {
  using namespace ui_flows;
  host::Json events = host::Json::array();
  const std::initializer_list<std::string_view> named = {kRecordingStateEvent,
                                                         kRecordingStartedEvent,
                                                         kShowModelPromptEvent,
                                                         kShowSignInPromptEvent,
                                                         kTrayStopEvent,
                                                         kTrayPauseEvent,
                                                         kTrayResumeEvent,
                                                         vault::kVaultChangedEvent,
                                                         system_audio::kSystemAudioEvent,
                                                         mic_monitor::kAutoRecordStopEvent,
                                                         recorder_pill::kPillVisibleEvent,
                                                         update_manager::kCheckingEvent,
                                                         update_manager::kNoneEvent,
                                                         update_manager::kAvailableEvent,
                                                         update_manager::kErrorEvent,
                                                         update_manager::kProgressEvent,
                                                         meeting_notifications::kSilenceStopEvent,
                                                         meeting_notifications::kSilenceKeepEvent,
                                                         meeting_notifications::kMeetingSwitchEvent,
                                                         meeting_notifications::kMeetingKeepEvent,
                                                         cloud::kOAuthResultEvent,
                                                         kCaptureAudioEvent,
                                                         kCaptureServerEvent,
                                                         commands::kDiskFullEvent};
  for (std::string_view event : named) events.push_back(event);
  for (std::string_view area : {model_download::kSpeechEvents, model_download::kNotesEvents})
    for (const char* end : {"/progress", "/done", "/error"}) events.push_back(fmt::format("{}{}", area, end));
  return events;
}

}  // namespace
#endif

bool handle_test_command(host::App& app, host::Invocation& invocation, host::Reply& reply) {
#ifdef VORN_TEST_HOOKS
  if (invocation.command == "test_echo_bytes") {
    // Answers the bytes of `data` unchanged as a raw reply.
    auto args = host::read_args<EchoBytesArgs>(invocation, invocation.command);
    if (!args)
      reply->error(std::move(args.error()));
    else
      reply->bytes(std::move(args->data));
    return true;
  }
  if (invocation.command == "test_emit") {
    // The back end sends `event` with `payload` to every window, or to `window`.
    auto args = host::read_args<EmitArgs>(invocation, invocation.command);
    if (!args) {
      reply->error(std::move(args.error()));
      return true;
    }
    host::Json payload = args->payload ? std::move(*args->payload) : host::Json(nullptr);
    if (args->window)
      app.emit_to(*args->window, args->event, std::move(payload));
    else
      app.emit(args->event, std::move(payload));
    reply->json(nullptr);
    return true;
  }
  if (invocation.command == "test_stall_ui") {
    // The user-interface thread stands still for `milliseconds` (at most 10 s), as it does while
    // another X client holds a server grab: what waits on it (the events to the pages) waits.
    auto args = host::read_args<StallArgs>(invocation, invocation.command);
    if (!args) {
      reply->error(std::move(args.error()));
      return true;
    }
    auto stall = std::chrono::milliseconds(std::min<uint64_t>(args->milliseconds, 10'000));
    reply->json(nullptr);
    app.run_on_ui([stall] { std::this_thread::sleep_for(stall); });
    return true;
  }
  if (invocation.command == "test_command_rows") {
    // The command table as the program holds it, with each row's keys, the events the back
    // end sends and its windows: the tests run every row the program has, and hold the
    // page's calls, listeners and routes against them, rather than against what they can
    // find in the source.
    host::Json rows = host::Json::array();
    for (const commands::CommandRow& row : commands::command_table()) {
      host::Json args = host::Json::array();
      for (const host::ArgKey& arg : row.args) args.push_back({{"key", arg.key}, {"kind", kind_name(arg.kind)}});
      rows.push_back({{"name", row.name},
                      {"task", row.runs != commands::Runs::kAtOnce},
                      {"wired", row.wired()},
                      {"args", std::move(args)}});
    }
    host::Json windows = host::Json::array();
    for (const WindowKind& window : kWindows) windows.push_back({{"label", window.label}, {"route", window.route}});
    reply->json({{"rows", std::move(rows)}, {"events", backend_events()}, {"windows", std::move(windows)}});
    return true;
  }
#else
  (void)app, (void)invocation, (void)reply;
#endif
  return false;
}

}  // namespace vorn
