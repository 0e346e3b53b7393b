/*
 * Feeds a Devshell lines of JSON and checks the JSON lines it writes. Most tests go through run(),
 * which hands lines to handle_line, drains the platform and returns what was added to a temporary
 * file since the last call. One test sends its input through a real pipe and the app's loop, and
 * another redirects standard error. The fixture's command handler offers a few small commands that
 * show how arguments, bytes, events and replies pass through the shell.
 */
#include "src/host/headless/devshell.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "config/app_context.h"
#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/core/text.h"
#include "tests/support/eventually.h"

namespace vorn::host {
namespace {

namespace fs = std::filesystem;

// The devshell's answers to a script of lines, as the JSON objects it wrote.
class DevshellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vorn-devshell-test-" + std::to_string(::getpid()) +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    // A file without a name, which the system removes when it is closed.
    out = std::tmpfile();
    auto owned = std::make_unique<HeadlessPlatform>();
    platform = owned.get();
    AppServices services{make_shared_ref<AppContext>(*build_app_context(nullptr)), make_shared_ref<Runtime>(),
                         make_shared_ref<ManualClock>(), make_shared_ref<StoreRegistry>(dir)};
    app = std::make_unique<App>(std::move(services), std::move(owned));
    shell = std::make_unique<Devshell>(*platform, out);
    // Set before the window is created, so the shell also reports that window; the run at the end
    // of SetUp takes those lines away.
    app->set_observer(shell.get());
    app->set_command_handler([](App& a, Invocation& inv, Reply& reply) {
      if (inv.command == "echo") {
        // Bytes come either as the raw body of the call or as the argument "data", which may be an
        // attachment or a plain array of numbers. All forms end in the same reply.
        if (inv.has_raw_body())
          reply->bytes(std::get<Bytes>(inv.body));
        else
          reply->bytes(*read_bytes_value(*inv.arg("data"), inv));
        return true;
      }
      if (inv.command == "describe") {
        // The arguments as the command sees them, and its attachments in base64.
        Json attachments = Json::array();
        for (const Bytes& a : inv.attachments) attachments.push_back(base64_encode(a));
        reply->json(Json{{"args", std::get<Json>(inv.body)}, {"attachments", attachments}});
        return true;
      }
      if (inv.command == "listing") {
        // The reply is given as finished JSON text, with escapes that must survive being put into
        // the output line.
        reply->json_text(R"([{"id":"a","title":"\u00e9t\u00e9 \"x\""},{"n":1}])");
        return true;
      }
      if (inv.command == "announce") {
        // Emitted before the reply, so the event's line comes first in the output.
        a.emit("vault://changed", Json{{"by", inv.window_label}});
        reply->json(nullptr);
        return true;
      }
      return false;
    });
    WindowOptions main;
    main.label = "main";
    // Hidden on purpose: the test that lists the windows expects it so.
    main.visible = false;
    ASSERT_TRUE(app->create_window(main));
    run({});  // what start-up wrote
  }
  void TearDown() override {
    // The shell goes first, as it was built on the platform the app owns and writes to out, which
    // is closed after both.
    shell.reset();
    app.reset();
    std::fclose(out);
    fs::remove_all(dir);
  }

  // Feeds the lines and answers every line written since the last call.
  std::vector<Json> run(const std::vector<std::string>& lines) {
    for (const auto& line : lines) shell->handle_line(line);
    // Replies may come from closures in the queue, so they have to run before the file is read.
    platform->drain();
    std::fflush(out);
    std::vector<Json> written;
    // Each call reads the file again from its start and skips the lines already handed out. With 3
    // consumed and 2 new lines, those with index 3 and 4 are returned. Reading up to the end also
    // puts the position back where the shell's next line belongs.
    std::fseek(out, 0, SEEK_SET);
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t n;
    size_t index = 0;
    while ((n = getline(&buffer, &capacity, out)) > 0) {
      if (index++ >= consumed) written.push_back(Json::parse(std::string(buffer, size_t(n))));
    }
    // getline allocates the buffer and reuses it for each line, so one free is enough.
    free(buffer);
    consumed = index;
    return written;
  }

  fs::path dir;
  std::FILE* out = nullptr;
  HeadlessPlatform* platform = nullptr;
  std::unique_ptr<App> app;
  std::unique_ptr<Devshell> shell;
  // Lines of out that earlier calls of run() have returned.
  size_t consumed = 0;
};

TEST_F(DevshellTest, AnswersEachKindOfLine) {
  struct Case {
    std::string line;
    std::vector<Json> expected;
  };
  // A line without "window" is a call from main, as the announce row shows. An id comes back
  // unchanged, be it a number or a text, and is null when the line cannot be read. Where a request
  // causes an event, the event's line stands before the answer.
  std::vector<Case> cases = {
      {R"({"id":1,"call":"echo","args":{"data":{"$bytes":"AAEC"}}})", {{{"id", 1}, {"bytes", "AAEC"}}}},
      {R"({"id":2,"call":"echo","args":{"data":[0,1,2]}})", {{{"id", 2}, {"bytes", "AAEC"}}}},
      {R"({"id":3,"raw":"/w==","call":"echo"})", {{{"id", 3}, {"bytes", "/w=="}}}},
      {R"({"id":4,"call":"nope"})", {{{"id", 4}, {"error", "Command nope not found"}}}},
      {R"({"id":5,"call":"echo","window":"ghost"})", {{{"id", 5}, {"error", "devshell: unknown window `ghost`"}}}},
      {R"({"id":6,"call":"announce"})",
       {{{"event", "vault://changed"}, {"target", "*"}, {"payload", {{"by", "main"}}}},
        {{"id", 6}, {"reply", nullptr}}}},
      {R"({"id":7,"dialog":true})", {{{"id", 7}, {"done", true}}}},
      {R"({"id":8,"show":"tray"})", {{{"id", 8}, {"tray", {{"title", ""}, {"icon", ""}, {"items", Json::array()}}}}}},
      {R"({"id":9,"tray":"quit"})", {{{"id", 9}, {"error", "devshell: no tray item `quit`"}}}},
      {R"({"id":10,"emit":"auto-record-sync","payload":null})",
       {{{"event", "auto-record-sync"}, {"target", "*"}, {"payload", nullptr}}, {{"id", 10}, {"done", true}}}},
      {R"({"id":"twelve","call":"listing"})",
       {{{"id", "twelve"}, {"reply", Json::parse(R"([{"id":"a","title":"\u00e9t\u00e9 \"x\""},{"n":1}])")}}}},
      {"not json", {{{"id", nullptr}, {"error", "devshell: the line is not a JSON object"}}}},
      {R"({"id":11})",
       {{{"id", 11},
         {"error", "devshell: the line names no request (call, tray, menu, emit, dialog, show or close)"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(run({c.line}), c.expected) << c.line;
}

TEST_F(DevshellTest, ARefusedLineKeepsItsIdWhereOneCanBeRead) {
  const std::string refused = "devshell: the line is not a JSON object";
  struct Case {
    std::string line;
    Json id;
  };
  // A lone surrogate, a byte that is not UTF-8 or a missing end makes the whole line unreadable,
  // yet a complete id at the top level is still found. An id nested in "args" does not count: the
  // second row answers 13, not 1. If the id itself is broken, as in 1x, the answer carries null.
  std::vector<Case> cases = {
      {R"({"id":12,"call":"describe","args":{"s":"\ud800"}})", 12},
      {R"({"call":"describe","args":{"s":"\ud800","id":1},"id":13})", 13},
      {R"({ "id" : "a\"b,}" , "s":"\udc00"})", "a\"b,}"},
      {R"({"id":[1,{"n":2}],"s":"\ud800"})", Json::array({1, {{"n", 2}}})},
      {"{\"id\":14,\"call\":\"describe\",\"args\":{\"s\":\"r\xe9sum\xff\"}}", 14},
      {R"({"id":15,"call":)", 15},
      {R"({"args":{"id":5,"s":"\ud800"}})", nullptr},
      {R"({"id":"\ud800"})", nullptr},
      {R"({"id":1x,"call":"describe"})", nullptr},
      {"not json", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run({c.line}), (std::vector<Json>{{{"id", c.id}, {"error", refused}}})) << c.line;
  }
}

TEST_F(DevshellTest, TakesByteArgumentsOutOfTheLine) {
  struct Case {
    const char* name;
    std::string args;
    Json seen_args;
    Json attachments;
  };
  // Each object whose only key is "$bytes" is replaced by one holding its index in the
  // attachments, counted in the order of the line: AAEC becomes 0 and /w== becomes 1. An object
  // with a second key, or a text that merely looks like one, stays as it was.
  std::vector<Case> cases = {
      {"nested and spaced",
       R"({"a":{"$bytes":"AAEC"},"b":[1,{ "$bytes" : "/w==" }]})",
       {{"a", {{"$bytes", 0}}}, {"b", {1, {{"$bytes", 1}}}}},
       {"AAEC", "/w=="}},
      {"escaped text goes through the reader", R"({"a":{"$bytes":"AA\/C"}})", {{"a", {{"$bytes", 0}}}}, {"AA/C"}},
      {"not the only key", R"({"a":{"$bytes":"AAEC","x":1}})", {{"a", {{"$bytes", "AAEC"}, {"x", 1}}}}, Json::array()},
      {"inside a text", R"({"a":"{\"$bytes\":\"AAEC\"}"})", {{"a", R"({"$bytes":"AAEC"})"}}, Json::array()},
  };
  for (const Case& c : cases) {
    auto written = run({R"({"id":1,"call":"describe","args":)" + c.args + "}"});
    ASSERT_EQ(written.size(), 1u) << c.name;
    EXPECT_EQ(written[0]["reply"]["args"], c.seen_args) << c.name;
    EXPECT_EQ(written[0]["reply"]["attachments"], c.attachments) << c.name;
  }

  // Outside "args" the value is the caller's own and stays as written.
  auto emitted = run({R"({"id":2,"emit":"x","payload":{"$bytes":"AAEC"}})"});
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted[0]["payload"], (Json{{"$bytes", "AAEC"}}));

  // A single Base64 character holds 6 bits and makes no byte. The call is answered with an error
  // under its own id.
  EXPECT_EQ(run({R"({"id":3,"call":"describe","args":{"a":{"$bytes":"A"}}})"}),
            (std::vector<Json>{{{"id", 3}, {"error", "devshell: $bytes is not valid base64"}}}));

  // A large argument arrives whole.
  Bytes big(3'000'000);
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern, so a lost or swapped
  // block shows up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + i / 251);
  std::string encoded = base64_encode(big);
  auto echoed = run({R"({"id":4,"call":"echo","args":{"data":{"$bytes":")" + encoded + R"("}}})"});
  ASSERT_EQ(echoed.size(), 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 4,000,000
  // characters.
  EXPECT_TRUE(echoed[0]["bytes"] == encoded);
}

// The input as a pipe delivers it: a line with a byte argument longer than one read, two
// lines in one write, a line cut across writes, a CRLF end and a last line without one.
TEST_F(DevshellTest, CutsLinesOutOfTheInputHoweverItArrives) {
  // 3 MiB, which makes 4 MiB of Base64 in one line.
  std::string audio(3 << 20, '\0');
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 13 + i / 997);
  std::string big = R"({"id":1,"call":"describe","args":{"audio":{"$bytes":")" + base64_encode(audio) + R"("}}})";
  std::vector<std::string> writes = {
      big.substr(0, 1000),
      big.substr(1000) + "\n" + R"({"id":2,"call":"describe","args":{"n":2}})" + "\r\n" + R"({"id":3,"ca)",
      R"(ll":"describe","args":{"n":3}})"
      "\n\n",
      R"({"id":4,"call":"describe","args":{"n":4}})",
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* in = ::fdopen(fds[0], "r");
  shell->start(in);
  // Needs its own thread: a pipe holds far less than this input, so the writes block until the
  // loop on the main thread reads.
  std::thread writer([&] {
    for (const auto& piece : writes) {
      for (std::string_view rest = piece; !rest.empty();) {
        // One write may take only part of the piece; the loop sends the rest.
        ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(size_t(n));
      }
    }
    ::close(fds[1]);
  });
  // The writer closes its end when it is done, and that is the end of input this call waits for.
  app->run([] {});  // until the end of the input quits
  writer.join();
  auto written = run({});
  std::vector<Json> replies;
  // Keeps only the answers to calls, as the output may hold other lines too.
  for (const auto& line : written) {
    if (line.contains("reply")) replies.push_back(line);
  }
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0]["reply"]["attachments"], Json::array({base64_encode(audio)}));
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(replies[i]["id"], i + 1);
    EXPECT_EQ(replies[i]["reply"]["args"]["n"], i + 1);
  }
  std::fclose(in);
}

TEST_F(DevshellTest, ListsWindowsAndClosesThem) {
  WindowOptions library;
  library.label = "library";
  library.route = "/library";
  library.title = "Meetings";
  library.inner_size = LogicalSize{900, 600};
  library.center = true;
  ASSERT_TRUE(app->create_window(library));
  // Takes away the lines about the new window, so that the next run holds only the answer.
  run({});

  auto listed = run({R"({"id":1,"show":"windows"})"});
  ASSERT_EQ(listed.size(), 1u);
  Json windows = listed[0]["windows"];
  ASSERT_EQ(windows.size(), 2u);
  // library is listed before main, although it was created after it.
  EXPECT_EQ(windows[0]["label"], "library");
  EXPECT_EQ(windows[0]["title"], "Meetings");
  // (1920 - 900) / 2 is 510 and (1080 - 600) / 2 is 240.
  EXPECT_EQ(windows[0]["x"], 510);  // centred on the 1920 x 1080 headless monitor
  EXPECT_EQ(windows[0]["y"], 240);
  EXPECT_EQ(windows[1]["visible"], false);

  // The end of the window is reported before the request is answered.
  EXPECT_EQ(run({R"({"id":2,"close":"library"})"}),
            (std::vector<Json>{{{"window", "destroyed"}, {"label", "library"}}, {{"id", 2}, {"done", true}}}));
}

// The capture of standard error can outlive its devshell: a child that inherited standard
// error keeps the pipe open past the second the devshell waits for. What still arrives is
// written whole, and the gone devshell is not touched (the sanitizers' build tells).
TEST_F(DevshellTest, AStandardErrorCaptureLetGoOfWritesWithoutItsDevshell) {
  // A stream of its own, left open: the capture let go of may write to it until it ends.
  std::FILE* own = std::tmpfile();
  ASSERT_NE(own, nullptr);
  // The assignment below destroys the fixture's shell, so the app must let go of it first.
  app->set_observer(nullptr);
  shell = std::make_unique<Devshell>(*platform, own);
  // Keeps the real standard error, which is put back once the shell is gone.
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  shell->capture_stderr();
  int held = ::dup(STDERR_FILENO);  // as a child's inherited standard error would
  ASSERT_GE(held, 0);
  shell.reset();  // waits its second, then lets the capture go
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::string late = "a line after the devshell\n";
  // held still leads into the capture's pipe, so this line reaches the capture after the shell has
  // been destroyed.
  ASSERT_EQ(::write(held, late.data(), late.size()), ssize_t(late.size()));
  ::close(held);
  // Read through the descriptor: the capture may still be writing through the stream.
  EXPECT_TRUE(testing_tools::eventually([&] {
    std::string written(1 << 16, '\0');
    // pread leaves the file position alone, which the capture's own writes depend on. It is tried
    // repeatedly because the capture writes in its own time.
    ssize_t n = ::pread(::fileno(own), written.data(), written.size(), 0);
    return n > 0 && written.substr(0, size_t(n)).find(R"({"log":"a line after the devshell"})") != std::string::npos;
  }));
}

}  // namespace
}  // namespace vorn::host
