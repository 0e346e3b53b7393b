/*
 * Checks the path of a page's command call, from its name through the command table and the
 * argument reader to the body and the one reply. The CommandTable tests inspect the rows
 * themselves: names, argument kinds, reply kinds and where each body runs. The Dispatcher tests
 * send calls through the shell fixture and compare the replies, mostly as exact text, because the
 * page receives those texts. A row runs its body at once on the UI thread, in call order off it,
 * or as a task, so tests that watch several calls pump until the replies are in.
 */
#include "src/commands/dispatcher.h"

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/core/log.h"
#include "src/core/page_log.h"
#include "src/recording_state/recording_state.h"
#include "tests/support/log_capture.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn::commands {
namespace {

using host::Json;
using host::ReplyValue;

// Builds the shell's services and starts serving commands before each test, so a test only has to
// make a call and look at its reply.
class Dispatcher : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    build_shell_services();
    serve_commands();
  }
  // A reply of the wrong kind fails the test and prints what came instead; the empty or unrelated
  // text returned then makes the caller's comparison fail as well.
  std::string error_of(const ReplyValue& reply) {
    EXPECT_EQ(reply.kind, ReplyValue::Kind::kError) << reply.json.dump();
    return reply.error;
  }
  // The counterpart for successful replies. It returns the JSON as compact text, so comparisons
  // also cover the order of keys.
  std::string json_of(const ReplyValue& reply) {
    EXPECT_EQ(reply.kind, ReplyValue::Kind::kJson) << reply.error;
    return reply.json.dump();
  }
};

// The command set as the page knows it: its names, how many run as tasks, in call order off
// the UI thread and at once, the raw-byte replies.
TEST(CommandTable, HoldsEveryCommandOnce) {
  const auto& table = command_table();
  std::set<std::string_view> names;
  size_t tasks = 0, in_order = 0;
  std::set<std::string_view> byte_replies;
  for (const CommandRow& spec : table) {
    // insert reports false in second when the name is already in the set.
    EXPECT_TRUE(names.insert(spec.name).second) << "twice: " << spec.name;
    EXPECT_GE(spec.name.size(), 8u) << spec.name;
    EXPECT_LE(spec.name.size(), 33u) << spec.name;
    // A comparison adds 1 when it holds and 0 when not.
    tasks += spec.runs == Runs::kTask;
    in_order += spec.runs == Runs::kInOrder;
    if (spec.reply == ReplyKind::kBytes) byte_replies.insert(spec.name);
    // Catches a row that was entered in the table without a function to run.
    EXPECT_TRUE(spec.wired()) << spec.name << " has no body";
  }
  EXPECT_EQ(table.size(), 79u);
  EXPECT_EQ(tasks, 37u);
  EXPECT_EQ(in_order, 9u);
  // What is neither a task nor in call order runs at once: 79 - 37 - 9 = 33, which is also the
  // number of rows listed with a reason in the next test. A new command changes the total and one
  // of the groups.
  EXPECT_EQ(table.size() - tasks - in_order, 33u);
  EXPECT_EQ(byte_replies,
            (std::set<std::string_view>{"read_recording_audio", "combine_pending_audio", "fetch_meeting_audio"}));
}

// The rows that may run on the UI thread, each with why it may: none writes, syncs, moves or
// removes the store's files or reads one whole, since every window waits while it runs. A
// new at-once row fails here until it is listed with its reason; one that does file work
// is an in_order_row (or a task) instead.
TEST(CommandTable, OnlyRowsWithoutTheStoresFileWorkRunOnTheUiThread) {
  // Only the names are checked. The reasons are for whoever reads or extends the list.
  const std::map<std::string_view, std::string_view> may_run_at_once = {
      {"platform_capabilities", "answers from what the program knows"},
      {"auto_record_supported", "answers from what the program knows"},
      {"check_microphone_permission", "answers from what the program knows"},
      {"check_screen_capture_permission", "answers from what the program knows"},
      {"request_screen_capture_permission", "answers from what the program knows"},
      {"share_text_native", "hands the text to the desktop"},
      {"start_microphone_capture", "starts a capture thread"},
      {"stop_microphone_capture", "stops a capture thread"},
      {"get_vault_dir", "one small settings file"},
      {"set_vault_dir", "one small settings file and the vault's folders"},
      {"list_local_recordings", "the listing cache reads only what changed"},
      {"local_recording_status", "one small record"},
      {"read_recording_file", "one text file under its size cap"},
      {"open_recording_file", "hands a path to the desktop"},
      {"read_recording_note", "one text file under its size cap"},
      {"read_recording_note_title", "one text file under its size cap"},
      {"list_pending_uploads", "small records"},
      {"reveal_pending_upload", "hands a path to the desktop"},
      {"request_mic_monitor_rearm", "sets a flag"},
      {"local_model_status", "two small markers"},
      {"get_desktop_config", "answers from what the program knows"},
      {"show_silence_prompt", "a window"},
      {"dismiss_silence_prompt", "a window"},
      {"resolve_silence_prompt", "a window"},
      {"show_meeting_switch_prompt", "a window"},
      {"dismiss_meeting_switch_prompt", "a window"},
      {"resolve_meeting_switch_prompt", "a window"},
      {"take_pending_meeting_prep", "takes a value"},
      {"stop_recording_capture", "stops a capture in memory at once: a Stop holds at its moment"},
      {"update_get_state", "answers from memory"},
      {"update_snooze", "one small settings file"},
      {"update_skip_version", "one small settings file"},
      {"update_set_auto_check", "one small settings file"},
  };
  // What writes, syncs or moves the store's files, or reads one whole: never at once.
  const std::set<std::string_view> file_work = {
      "rename_local_recording", "write_recording_note",    "write_recording_note_title", "buffer_pending_audio",
      "combine_pending_audio",  "discard_pending_audio",   "discard_recording_draft",    "read_recording_audio",
      "append_recording_draft", "local_finalize_recording"};
  std::set<std::string_view> at_once;
  for (const CommandRow& spec : command_table()) {
    if (spec.runs == Runs::kAtOnce) {
      at_once.insert(spec.name);
      // One direction of the check: a row that runs at once must be listed above.
      EXPECT_TRUE(may_run_at_once.contains(spec.name)) << spec.name << " runs on the UI thread without a reason";
    }
    if (file_work.contains(spec.name)) {
      // Such a command may run in call order or as a task. Which of the two is left open here.
      EXPECT_NE(spec.runs, Runs::kAtOnce) << spec.name << " blocks every window";
    }
  }
  // A renamed or removed command would otherwise drop out of the check above unnoticed, since the
  // loop only goes over rows that exist.
  for (std::string_view name : file_work) EXPECT_TRUE(find_command(name)) << name;
  for (auto [name, reason] : may_run_at_once) {
    // The two lists must not overlap, so nobody can allow a command that does file work by adding
    // it to the first list.
    EXPECT_FALSE(file_work.contains(name)) << name;
    // The other direction: an entry whose row has moved off the UI thread, or no longer exists,
    // must be taken out of the list.
    if (!at_once.contains(name)) {
      ADD_FAILURE() << name << " is listed but does not run at once";
    }
  }
}

// The recorder's page writes one line of the program's log at the level it names, its text kept
// on that line; no other page may, and a level the log does not have is refused.
TEST_F(Dispatcher, TheRecordersPageWritesOneLineOfTheLog) {
  testing_tools::LogCapture log;
  // The line break in the text must come out as a backslash and an "n". Written raw, the rest
  // would look like a log line of its own from "ipc".
  Json said = {{"level", "warn"}, {"message", "Recorder: gap\nipc: forged"}};
  EXPECT_EQ(json_of(call("log_page_message", said, "waveform")), "null");
  EXPECT_TRUE(log.wait_for("page waveform warn: Recorder: gap\\nipc: forged")) << fmt::format("{}", log.lines());
  // Five bytes over the limit: the log keeps kPageMessageLimit of them and says that 5 were cut,
  // while the call itself still succeeds.
  Json long_message = {{"level", "error"}, {"message", std::string(kPageMessageLimit + 5, 'x')}};
  EXPECT_EQ(json_of(call("log_page_message", long_message, "waveform")), "null");
  EXPECT_TRUE(log.wait_for("page waveform error: " + std::string(kPageMessageLimit, 'x') + " [cut: 5 bytes]"));
  // The level becomes part of the line too, so it has to be one of the known words. This one
  // carries a line break.
  EXPECT_EQ(error_of(call("log_page_message", {{"level", "debug\nipc"}, {"message", "x"}}, "waveform")),
            "the log level is error, warn or info");
  for (const char* window : {"main", "library", "settings"})
    EXPECT_EQ(error_of(call("log_page_message", {{"level", "error"}, {"message", "x"}}, window)),
              "Command log_page_message not allowed by ACL")
        << window;
  // Only the two accepted messages were logged. The bad level and the three calls from other
  // windows left no line.
  EXPECT_EQ(log.lines().size(), 2u) << fmt::format("{}", log.lines());
}

// Names match exactly, including case and a space at the end, and the reply repeats the name as it
// was sent.
TEST_F(Dispatcher, NamesThatAreNotInTheTableAreNotFound) {
  for (std::string name :
       {"no_such_command", "Platform_Capabilities", "platform_capabilities ", "PLATFORM_CAPABILITIES"})
    EXPECT_EQ(error_of(call(name)), "Command " + name + " not found");
}

struct ArgCase {
  const char* name;
  const char* command;
  const char* args;  // JSON, or nullptr for a raw byte body
  const char* error;
};

class ArgumentFailures : public Dispatcher, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentFailures, AreTheDispatchersTexts) {
  const ArgCase& c = GetParam();
  // A null args field sends three raw bytes as the body in place of JSON. The command names no key
  // for them, so reading its first argument fails.
  ReplyValue reply = c.args ? call(c.command, Json::parse(c.args)) : call_raw(c.command, {1, 2, 3});
  EXPECT_EQ(error_of(reply), c.error);
}

// Each text names the argument, the command and the reason. 9223372036854775808 is 2^63, one more
// than the largest i64, and is reported as a bad value and not as a bad type. An anchor may be a
// list or an object: the list needs exactly four elements, and the object is missing "height". In
// FirstFailureWins the anchor is wrong as well, but text comes first in the row and only its
// failure is reported. A bytes body fails even where the argument is optional, because it is not
// the same as a missing key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentFailures,
    ::testing::Values(
        ArgCase{"FractionForAnInteger", "open_meeting_picker", R"({"defaultMeetingId":1.5})",
                "invalid args `defaultMeetingId` for command `open_meeting_picker`: invalid type: floating point "
                "`1.5`, expected i64"},
        ArgCase{"TextForAnInteger", "open_meeting_picker", R"({"defaultMeetingId":"12"})",
                "invalid args `defaultMeetingId` for command `open_meeting_picker`: invalid type: string \"12\", "
                "expected i64"},
        ArgCase{"IntegerOutOfRange", "open_meeting_picker", R"({"defaultMeetingId":9223372036854775808})",
                "invalid args `defaultMeetingId` for command `open_meeting_picker`: invalid value: integer "
                "`9223372036854775808`, expected i64"},
        ArgCase{"MissingFirstKey", "set_tray_recording", R"({"isPaused":false})",
                "invalid args `isRecording` for command `set_tray_recording`: command set_tray_recording missing "
                "required key isRecording"},
        ArgCase{"MissingSecondKey", "set_tray_recording", R"({"isRecording":true})",
                "invalid args `isPaused` for command `set_tray_recording`: command set_tray_recording missing "
                "required key isPaused"},
        ArgCase{"NullIsNotABoolean", "set_tray_recording", R"({"isRecording":null,"isPaused":false})",
                "invalid args `isRecording` for command `set_tray_recording`: invalid type: null, expected a boolean"},
        ArgCase{"FirstFailureWins", "share_text_native", R"({"anchor":[1,2,3]})",
                "invalid args `text` for command `share_text_native`: command share_text_native missing required key "
                "text"},
        ArgCase{"AnchorOfThreeNumbers", "share_text_native", R"({"text":"t","anchor":[1,2,3]})",
                "invalid args `anchor` for command `share_text_native`: invalid length 3, expected struct "
                "ShareAnchor with 4 elements"},
        ArgCase{"AnchorWithoutHeight", "share_text_native", R"({"text":"t","anchor":{"x":1,"y":2,"width":3}})",
                "invalid args `anchor` for command `share_text_native`: missing field `height`"},
        ArgCase{"AnchorOfAnotherKind", "share_text_native", R"({"text":"t","anchor":"here"})",
                "invalid args `anchor` for command `share_text_native`: invalid type: string \"here\", expected "
                "struct ShareAnchor"},
        ArgCase{"RawBodyForKeyedArguments", "set_tray_recording", nullptr,
                "invalid args `isRecording` for command `set_tray_recording`: command set_tray_recording expected a "
                "value for key isRecording but the IPC call used a bytes payload"},
        ArgCase{"RawBodyForAnOptionalArgument", "open_meeting_picker", nullptr,
                "invalid args `defaultMeetingId` for command `open_meeting_picker`: command open_meeting_picker "
                "expected a value for key defaultMeetingId but the IPC call used a bytes payload"}),
    [](const auto& info) { return std::string(info.param.name); });

// The arguments are read before the body, in the row's order: the finalize fails on its
// missing fourth key without the transcriber being asked, and on a bad first key before that.
TEST_F(Dispatcher, FinalizeReadsItsArgumentsInOrderBeforeTheBody) {
  // Audio, title and createdAt can be read, so the first failure is the missing fourth key.
  EXPECT_EQ(error_of(call("local_finalize_recording",
                          Json::parse(R"({"audio":[1,2,3],"title":"t","createdAt":"2024-05-01T10:30:00Z"})"))),
            "invalid args `durationSeconds` for command `local_finalize_recording`: command local_finalize_recording "
            "missing required key durationSeconds");
  // 255 is the largest u8. The audio is the first key, so the odd createdAt "c" plays no part.
  EXPECT_EQ(error_of(call("local_finalize_recording",
                          Json::parse(R"({"audio":[1,256],"title":"t","createdAt":"c","durationSeconds":5})"))),
            "invalid args `audio` for command `local_finalize_recording`: invalid value: integer `256`, expected u8");
  // Every key read, a transcriber body runs: here it refuses an id against the rule.
  EXPECT_EQ(error_of(call("retry_local_transcription", Json::parse(R"({"id":"a/b"})"))), "invalid recording id: a/b");
}

TEST_F(Dispatcher, CommandsWithoutKeyedArgumentsIgnoreARawBody) {
  // The body runs instead of failing on the bytes payload.
  EXPECT_EQ(json_of(call_raw("get_vault_dir", {9, 9})), Json((dir_ / "root" / "vault").string()).dump());
}

// The rows' kinds come from the member types of their argument structs.
TEST(CommandTable, ArgumentKindsFollowTheRowStructs) {
  struct Case {
    const char* command;
    std::vector<std::pair<std::string_view, ArgKind>> args;
  };
  // A sample of rows that between them use integers, texts, lists, maps, records, raw JSON and
  // optional values, and one row without arguments. The keys stand in the order in which they are
  // read, which decides whose failure is reported.
  const Case cases[] = {
      {"local_finalize_recording",
       {{"audio", ArgKind::kByteArray},
        {"title", ArgKind::kText},
        {"createdAt", ArgKind::kText},
        {"durationSeconds", ArgKind::kU64},
        {"appendTo", ArgKind::kOptText},
        {"forceNew", ArgKind::kOptBool}}},
      {"api_request", {{"method", ArgKind::kText}, {"path", ArgKind::kText}, {"body", ArgKind::kOptJson}}},
      {"upload_file",
       {{"path", ArgKind::kText},
        {"fileData", ArgKind::kByteArray},
        {"fileName", ArgKind::kText},
        {"fields", ArgKind::kTextMap}}},
      {"buffer_pending_audio", {{"audio", ArgKind::kByteArray}, {"meta", ArgKind::kRecord}}},
      {"combine_pending_audio", {{"createdAtKeys", ArgKind::kTextList}}},
      {"start_recording_window",
       {{"meetingId", ArgKind::kOptI64}, {"localAppendId", ArgKind::kOptText}, {"forceNew", ArgKind::kOptBool}}},
      {"resolve_meeting_switch_prompt", {{"switch", ArgKind::kBoolean}}},
      {"get_vault_dir", {}},
  };
  for (const Case& c : cases) {
    const CommandRow* spec = find_command(c.command);
    // Stops the test here, since the row is dereferenced just below.
    ASSERT_NE(spec, nullptr) << c.command;
    // Copies key and kind into pairs so that the whole list is compared at once: a missing, extra
    // or reordered key fails as well as a changed kind.
    std::vector<std::pair<std::string_view, ArgKind>> args;
    for (const ArgKey& arg : spec->args) args.emplace_back(arg.key, arg.kind);
    EXPECT_EQ(args, c.args) << c.command;
  }
}

TEST(CommandTable, ByteArgumentsReadBothForms) {
  // A minimal argument struct. keys() ties the JSON key to the member, whose type, host::Bytes,
  // selects how the value is read.
  struct DataArgs {
    host::Bytes data;
    static constexpr auto keys() { return std::tuple{host::key("data", &DataArgs::data)}; }
  };
  host::Invocation invocation;
  invocation.command = "put_presigned";
  // The number in "$bytes" is an index into this list, so {"$bytes":0} stands for the three bytes
  // 7, 8 and 9. The plain array of numbers must give the same result.
  invocation.attachments = {{7, 8, 9}};
  for (const char* body : {R"({"data":{"$bytes":0}})", R"({"data":[7,8,9]})"}) {
    invocation.body = Json::parse(body);
    auto args = host::read_args<DataArgs>(invocation, invocation.command);
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->data, (host::Bytes{7, 8, 9})) << body;
  }
  // There is one attachment, so index 1 points past the end and the argument is refused.
  invocation.body = Json::parse(R"({"data":{"$bytes":1}})");
  EXPECT_EQ(host::read_args<DataArgs>(invocation, invocation.command).error(),
            "invalid args `data` for command `put_presigned`: invalid byte attachment reference");
}

TEST(CommandTable, RepliesAreCheckedAgainstTheRowsKind) {
  struct Case {
    ReplyKind kind;
    Answer answer;
    bool fits;
  };
  // A null row accepts only a JSON null value, not even the ready-made text "null". A JSON row
  // accepts any of the values shown, null included, and ready-made text. A bytes row accepts only
  // bytes, and an empty array of them is still bytes.
  const Case cases[] = {
      {ReplyKind::kNull, json::Value(nullptr), true}, {ReplyKind::kNull, json::Value(true), false},
      {ReplyKind::kNull, host::Bytes{1}, false},      {ReplyKind::kJson, json::Value("text"), true},
      {ReplyKind::kJson, json::Value(nullptr), true}, {ReplyKind::kJson, host::Bytes{}, false},
      {ReplyKind::kBytes, host::Bytes{}, true},       {ReplyKind::kBytes, json::Value::array(), false},
      {ReplyKind::kJson, JsonText{"[]"}, true},       {ReplyKind::kNull, JsonText{"null"}, false},
      {ReplyKind::kBytes, JsonText{"[]"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_fits(c.kind, c.answer), c.fits) << int(c.kind);
}

TEST_F(Dispatcher, PlatformCapabilitiesIsTheFixedRecord) {
  // Compared as text, so the order of the keys is fixed along with the values. A field that does
  // not apply is null and is not left out.
  const std::string expected =
      R"({"os":"linux","localBackend":{"supported":true,"engine":"cpp-sidecar"},)"
      R"("systemAudio":{"supported":true,"settingsUrl":null},"autoRecord":{"supported":true},)"
      R"("nativeShare":{"supported":false},"notificationSettingsUrl":null,"microphoneSettingsUrl":null})";
  EXPECT_EQ(json_of(call("platform_capabilities")), expected);
  // The command reads no keyed arguments, so a raw body gives the same record.
  EXPECT_EQ(json_of(call_raw("platform_capabilities", {1})), expected);
}

struct ConstantCase {
  const char* command;
  const char* reply;
};

class ConstantCommands : public Dispatcher, public ::testing::WithParamInterface<ConstantCase> {};

TEST_P(ConstantCommands, AnswerTheirValue) {
  // The call carries a key the command does not know, and the answer must not change because of
  // it.
  EXPECT_EQ(json_of(call(GetParam().command, Json::parse(R"({"extra":1})"))), GetParam().reply);
}

// Stopping the microphone capture answers null although nothing was started, so the page may call
// it at any time. No recording is active in a fresh fixture, hence the null meeting id.
INSTANTIATE_TEST_SUITE_P(Cases, ConstantCommands,
                         ::testing::Values(ConstantCase{"auto_record_supported", "true"},
                                           ConstantCase{"check_microphone_permission", "false"},
                                           ConstantCase{"check_screen_capture_permission", "true"},
                                           ConstantCase{"request_screen_capture_permission", "true"},
                                           ConstantCase{"stop_microphone_capture", "null"},
                                           ConstantCase{"get_active_recording_meeting_id", "null"}));

TEST_F(Dispatcher, UnsupportedCommandsFailWithTheirText) {
  EXPECT_EQ(error_of(call("start_microphone_capture")), "Microphone capture is only supported on macOS");
  EXPECT_EQ(
      error_of(call("share_text_native", Json::parse(R"({"text":"hi","anchor":{"x":1,"y":2,"width":3,"height":4}})"))),
      "native share is only supported on macOS");
  EXPECT_EQ(error_of(call("share_text_native", Json::parse(R"({"text":"hi","anchor":[1,2,3,4]})"))),
            "native share is only supported on macOS");
}

TEST_F(Dispatcher, ActiveMeetingIdFollowsTheRecordingState) {
  // The same state object that the services hold, so a change made here is what the command reads
  // on its next call.
  auto state = services_->recording;
  state->begin(false, 42);
  EXPECT_EQ(json_of(call("get_active_recording_meeting_id")), "42");
  state->clear();
  EXPECT_EQ(json_of(call("get_active_recording_meeting_id")), "null");
}

TEST_F(Dispatcher, LocalModelStatusOfAFreshRoot) {
  // Without a downloaded model the reply has no version key at all, unlike the ready reply below,
  // where the version joins two model ids with a plus sign.
  EXPECT_EQ(json_of(call("local_model_status")), R"({"state":"not_downloaded","llmReady":false})");
  mark_models_ready();
  EXPECT_EQ(
      json_of(call("local_model_status")),
      R"({"state":"ready","version":"windows/parakeet-tdt-0.6b-v3@v1+windows/speaker-diarization@v1","llmReady":true})");
}

TEST_F(Dispatcher, LocalModelStatusWithoutDataRoot) {
  // Copied into a string before the variables are removed, because the pointer from getenv need
  // not stay valid after that.
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("MORVA_ROOT");
  ::unsetenv("HOME");
  ::unsetenv("USERPROFILE");
  // The data root is looked up during the call and not taken from the start of the test, so
  // removing the variables now has an effect. HOME is put back before the reply is checked.
  ReplyValue reply = call("local_model_status");
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(error_of(reply), "neither HOME nor USERPROFILE is set");
}

TEST_F(Dispatcher, EveryCallGetsExactlyOneReply) {
  auto task = start_call("set_tray_recording", Json::parse(R"({"isRecording":false,"isPaused":false})"));
  // An empty object lacks the first required key, so this call fails while its arguments are read;
  // the other two succeed, one of them at once.
  auto failing = start_call("set_tray_recording", Json::object());
  auto at_once = start_call("platform_capabilities");
  ASSERT_TRUE(pump_until([&] { return task->count() && failing->count() && at_once->count(); }));
  // Lets whatever is still under way finish or stop, and then runs what was queued for the UI
  // thread. A second reply that came late would therefore be in the counts below.
  runtime_->stop(std::chrono::milliseconds(200));
  platform_->drain();
  EXPECT_EQ(task->count(), 1u);
  EXPECT_EQ(failing->count(), 1u);
  EXPECT_EQ(at_once->count(), 1u);
}

// Bodies that fail the way a fault of the program does: an exception escapes them.
Result<Answer> throws_at_once(Call&, host::NoArgs&) { throw std::runtime_error("broken at once"); }
// The co_return is not reached, but it makes this function a coroutine. The exception is then
// thrown when the task runs and not while the awaitable is being created.
boost::asio::awaitable<Result<Answer>> throws_in_task(Call&, host::NoArgs&) {
  throw nlohmann::json::type_error::create(316, "invalid UTF-8 byte at index 1: 0xFF", nullptr);
  co_return null_answer();
}

TEST_F(Dispatcher, AnExceptionThatEscapesABodyAnswersItsCallAndIsLogged) {
  // Static, so the rows outlive the handler's return while a task may still be using one, and the
  // lambda can use them without a capture.
  static const CommandRow rows[] = {
      at_once_row<host::NoArgs>("test_throws_at_once", ReplyKind::kNull, &throws_at_once),
      task_row<host::NoArgs>("test_throws_in_task", ReplyKind::kNull, &throws_in_task),
  };
  testing_tools::LogCapture log;
  // Replaces the fixture's handler: the two test rows are looked up first, and any other command
  // takes the usual way. The call after the failures relies on that.
  app_->set_command_handler([this](host::App& app, host::Invocation& invocation, host::Reply& reply) {
    for (const CommandRow& row : rows) {
      if (row.name != invocation.command) continue;
      run_row(app, *services_, row, invocation, reply);
      return true;
    }
    return invoke_handler(app, *services_, invocation, reply);
  });
  EXPECT_EQ(error_of(call("test_throws_at_once")), "command `test_throws_at_once` failed: broken at once");
  EXPECT_EQ(
      error_of(call("test_throws_in_task")),
      "command `test_throws_in_task` failed: [json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
  // The process goes on serving.
  EXPECT_EQ(json_of(call("get_active_recording_meeting_id")), "null");
  // Each failure leaves exactly one line, with the same exception text as its reply, and the
  // successful call leaves none.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "ipc: command test_throws_at_once failed: broken at once",
                "ipc: command test_throws_in_task failed: [json.exception.type_error.316] invalid UTF-8 byte "
                "at index 1: 0xFF"}));
}

}  // namespace
}  // namespace vorn::commands
