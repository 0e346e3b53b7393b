/*
 * Runs an App on the headless platform and checks how it handles page calls, events, permissions,
 * stores, dialogs, closing windows and faults. A page call enters through handle_invoke and is
 * answered through a reply callback, while events leave through the page channel, where the
 * fixture records them. Closures posted to the UI loop wait until the platform is drained, which
 * call() does until its answer is there. The test's own thread acts as the UI thread.
 */
#include "src/host/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "config/app_context.h"
#include "src/core/clock.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/host/headless/devshell.h"
#include "src/host/headless/headless_platform.h"
#include "tests/support/log_capture.h"

namespace vorn::host {
namespace {

namespace fs = std::filesystem;

// Records what each window's page would receive.
class RecordingPages : public PageChannel {
 public:
  std::string window_url(const std::string&) override { return ""; }
  void window_created(const std::string&) override {}
  void window_destroyed(const std::string&) override {}
  void run_page_callback(const std::string& label, uint64_t callback_id, const std::string& payload) override {
    // Parsed here so that tests can look at single fields; a payload that is not JSON throws.
    received.push_back({label, callback_id, Json::parse(payload)});
  }
  // One message as a page would get it: the window, the number of the callback to run and the
  // event itself.
  struct Delivery {
    std::string label;
    uint64_t callback;
    Json message;
  };
  std::vector<Delivery> received;
};

// Builds a fresh App for each test, with its stores in a folder of the test's own, and offers
// helpers that act as a page would.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / fmt_name();
    fs::create_directories(dir);
    auto context = build_app_context(nullptr);
    ASSERT_TRUE(context) << context.error();
    auto owned = std::make_unique<HeadlessPlatform>();
    // Kept before ownership moves into the App. The pointer is good until app is reset.
    platform = owned.get();
    platform->set_page_channel(&pages);
    AppServices services{make_shared_ref<AppContext>(std::move(*context)), make_shared_ref<Runtime>(),
                         make_shared_ref<ManualClock>(), make_shared_ref<StoreRegistry>(dir)};
    app = std::make_unique<App>(std::move(services), std::move(owned));
  }
  void TearDown() override {
    // The app goes before the folder its stores work in; platform dangles from here on.
    app.reset();
    fs::remove_all(dir);
  }
  // The process id and the test's name keep tests apart that run at the same time, since they
  // share the system's temporary folder.
  static std::string fmt_name() {
    return "vorn-app-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void open(const std::string& label) {
    WindowOptions options;
    options.label = label;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(app->create_window(options));
  }

  // Calls as the page of `label` would and runs the loop until the reply is there.
  ReplyValue call(const std::string& label, const std::string& command, Json args = Json::object()) {
    Invocation invocation;
    invocation.command = command;
    invocation.window_label = label;
    invocation.body = std::move(args);
    std::optional<ReplyValue> answer;
    app->handle_invoke(std::move(invocation), make_reply([&](ReplyValue v) { answer = std::move(v); }));
    // A command may answer inside handle_invoke, and then nothing is drained, or from closures
    // that later rounds run. A command that stays silent for 100 rounds fails the test and yields
    // the error "no reply".
    for (int i = 0; i < 100 && !answer; ++i) platform->drain();
    EXPECT_TRUE(answer) << command << " never replied";
    return answer.value_or(ReplyValue::of_error("no reply"));
  }

  // Registers through the same command a page uses. The answer is the listener's id, which
  // unlisten takes, and not the callback number; it is 0 when the reply holds no number.
  uint64_t listen(const std::string& label, const std::string& event, Json target, uint64_t callback) {
    ReplyValue r = call(label, "plugin:event|listen", {{"event", event}, {"target", target}, {"handler", callback}});
    EXPECT_EQ(r.kind, ReplyValue::Kind::kJson) << r.error;
    return r.json.is_number() ? r.json.get<uint64_t>() : 0;
  }

  // Who got the event, in order of delivery, as window and callback: "settings:3" is callback 3 in
  // the settings window.
  std::vector<std::string> heard(const std::string& event) {
    std::vector<std::string> out;
    for (auto& d : pages.received)
      if (d.message["event"] == event) out.push_back(d.label + ":" + std::to_string(d.callback));
    return out;
  }

  fs::path dir;
  // Declared before app and so destroyed after it, because the platform holds its address.
  RecordingPages pages;
  // Owned by app.
  HeadlessPlatform* platform = nullptr;
  std::unique_ptr<App> app;
};

TEST_F(AppTest, EventsReachEveryWindowOrOnlyTheirTarget) {
  open("main");
  open("settings");
  listen("main", "recording://state", {{"kind", "Any"}}, 1);
  listen("settings", "recording://state", {{"kind", "Any"}}, 2);
  // A listener for its own window hears events sent to every window and those sent to it.
  listen("settings", "recording://state", {{"kind", "Window"}, {"label", "settings"}}, 3);

  app->emit("recording://state", true);
  EXPECT_EQ(heard("recording://state"), (std::vector<std::string>{"main:1", "settings:2", "settings:3"}));

  pages.received.clear();
  app->emit_to("settings", "recording://state", false);
  // The target picks the window first: the Any listener in settings hears the event, the Any
  // listener in main does not.
  EXPECT_EQ(heard("recording://state"), (std::vector<std::string>{"settings:2", "settings:3"}));
  EXPECT_EQ(pages.received[0].message["payload"], Json(false));
}

TEST_F(AppTest, PageEmitsReachOtherWindowsAndBackEndListeners) {
  open("main");
  open("library");
  listen("main", "meeting-notifications-sync", {{"kind", "Any"}}, 7);
  std::vector<Json> back_end;
  app->listen("meeting-notifications-sync", [&](const Json& p) { back_end.push_back(p); });

  // The event carries no payload and is still delivered, once to the page and once to the back
  // end.
  EXPECT_EQ(call("library", "plugin:event|emit", {{"event", "meeting-notifications-sync"}}).kind,
            ReplyValue::Kind::kJson);
  EXPECT_EQ(heard("meeting-notifications-sync"), (std::vector<std::string>{"main:7"}));
  EXPECT_EQ(back_end.size(), 1u);
}

TEST_F(AppTest, UnlistenAndWindowEndStopDelivery) {
  open("main");
  open("waveform");
  // The two listeners end in different ways, one by its id and one with its window, so the empty
  // list below proves both.
  uint64_t id = listen("main", "x", {{"kind", "Any"}}, 1);
  listen("waveform", "x", {{"kind", "Any"}}, 2);
  call("main", "plugin:event|unlisten", {{"event", "x"}, {"eventId", id}});
  ASSERT_TRUE(app->get_window("waveform")->destroy());
  app->emit("x", nullptr);
  EXPECT_TRUE(heard("x").empty());
  EXPECT_EQ(app->get_window("waveform"), nullptr);
}

TEST_F(AppTest, PermissionCheckComesBeforeRouting) {
  open("main");
  open("meeting-picker");
  open("settings");
  struct Case {
    const char* window;
    const char* command;
    const char* error;
  };
  // The error text shows how far a call got. "not allowed by ACL" comes from the permission check,
  // so even an unknown plugin gets it, while "not found" means the call passed the check and
  // nothing took it. A null error marks the row whose command does run and is compared separately.
  std::vector<Case> cases = {
      {"meeting-picker", "plugin:event|listen", "Command plugin:event|listen not allowed by ACL"},
      {"meeting-picker", "plugin:store|load", "Command plugin:store|load not allowed by ACL"},
      {"meeting-picker", "start_recording_window", "Command start_recording_window not found"},
      {"main", "Get_Vault_Dir", "Command Get_Vault_Dir not found"},
      {"main", "plugin:nosuch|thing", "Command plugin:nosuch|thing not allowed by ACL"},
      {"main", "plugin:dialog|open", "Command plugin:dialog|open not allowed by ACL"},
      // Granted, but no page uses it, so the host offers no such command.
      {"main", "plugin:updater|check", "Command check not found"},
      {"settings", "plugin:opener|open_url", nullptr},
  };
  for (const Case& c : cases) {
    Json args =
        std::string(c.command) == "plugin:opener|open_url" ? Json{{"url", "file:///etc/passwd"}} : Json::object();
    ReplyValue r = call(c.window, c.command, args);
    if (c.error) {
      ASSERT_EQ(r.kind, ReplyValue::Kind::kError) << c.command;
      EXPECT_EQ(r.error, c.error) << c.window << " " << c.command;
    } else {
      // This text comes from the command's own check of the address, which shows that the
      // permission check let the call through.
      EXPECT_EQ(r.error, "Not allowed to open url file:///etc/passwd");
    }
  }
}

TEST_F(AppTest, OpenerOpensOnlyAllowedAddresses) {
  open("library");
  EXPECT_EQ(call("library", "plugin:opener|open_url", {{"url", "https://example.com/a/b?c"}}).kind,
            ReplyValue::Kind::kJson);
  EXPECT_EQ(call("library", "plugin:opener|open_url", {{"url", "ms-settings:sound"}}).kind, ReplyValue::Kind::kJson);
  // The scheme alone is not enough: the same scheme with sound was opened one call earlier.
  EXPECT_EQ(call("library", "plugin:opener|open_url", {{"url", "ms-settings:display"}}).error,
            "Not allowed to open url ms-settings:display");
  // The refused address must not have reached the platform.
  EXPECT_EQ(platform->opened(), (std::vector<std::string>{"https://example.com/a/b?c", "ms-settings:sound"}));
}

TEST_F(AppTest, OneStorePerFileSharedByEveryWindow) {
  open("main");
  open("settings");
  ReplyValue a = call("main", "plugin:store|load", {{"path", "settings.json"}, {"options", {{"autoSave", true}}}});
  // The second load names no options and still gets the handle of the store already open.
  ReplyValue b = call("settings", "plugin:store|load", {{"path", "settings.json"}});
  ASSERT_EQ(a.kind, ReplyValue::Kind::kJson) << a.error;
  EXPECT_EQ(a.json, b.json);

  EXPECT_EQ(call("settings", "plugin:store|set", {{"rid", b.json}, {"key", "backend"}, {"value", "local"}}).kind,
            ReplyValue::Kind::kJson);
  // The answer is a pair of the value and whether the key exists, which tells a missing key from a
  // stored null.
  EXPECT_EQ(call("main", "plugin:store|get", {{"rid", a.json}, {"key", "backend"}}).json, Json::array({"local", true}));
  EXPECT_EQ(call("main", "plugin:store|get", {{"rid", a.json}, {"key", "missing"}}).json,
            Json::array({nullptr, false}));

  // Saved at once, and the back end's own handle sees the same value.
  std::ifstream file(dir / "settings.json");
  Json stored = Json::parse(file);
  EXPECT_EQ(stored["backend"], "local");
  EXPECT_EQ((*app->stores().load("settings.json"))->get("backend"), Json("local"));

  // A path that climbs out of the store folder is refused.
  EXPECT_EQ(call("main", "plugin:store|load", {{"path", "../escape.json"}}).kind, ReplyValue::Kind::kError);
}

TEST_F(AppTest, FolderDialogAnswersFromTheScript) {
  open("settings");
  // Serves one dialog only; the second call below finds the script empty.
  platform->queue_dialog_answer("/home/me/Vault");
  EXPECT_EQ(call("settings", "plugin:dialog|open", {{"options", {{"directory", true}}}}).json, Json("/home/me/Vault"));
  // Without a scripted answer a chooser is cancelled.
  EXPECT_EQ(call("settings", "plugin:dialog|open", {{"options", {{"directory", true}}}}).json, Json(nullptr));
}

TEST_F(AppTest, ClosuresRunInOrderAndAtOnceOnTheUiThread) {
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) app->run_on_ui([&order, i] { order.push_back(i); });
  });
  // Joined before anything is checked, so all five closures are in the queue by now. They touch
  // order only when this thread drains.
  poster.join();
  app->run_on_ui([&] { order.push_back(99); });  // posted from the UI thread: runs now
  // 99 overtakes the five that were posted earlier, because those still wait for the loop.
  EXPECT_EQ(order, (std::vector<int>{99}));
  platform->drain();
  EXPECT_EQ(order, (std::vector<int>{99, 0, 1, 2, 3, 4}));
}

TEST_F(AppTest, CloseRequestsCanBeRefused) {
  open("settings");
  auto settings = app->get_window("settings");
  // The event comes by reference: what the listener writes into prevent_close is what the platform
  // reads afterwards.
  settings->on_event([&](WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::kCloseRequested) {
      e.prevent_close = true;
      (void)settings->hide();
    }
  });
  // True although the window stays: the request was delivered, and refusing it is no error.
  ASSERT_TRUE(platform->request_close("settings"));
  ASSERT_NE(app->get_window("settings"), nullptr);
  EXPECT_EQ(settings->is_visible(), Result<bool>(false));

  open("library");
  bool destroyed = false;
  // Collected with |= because the listener sees other kinds of event too, and a later one must not
  // clear the flag.
  app->get_window("library")->on_event([&](WindowEvent& e) { destroyed |= e.kind == WindowEvent::Kind::kDestroyed; });
  ASSERT_TRUE(platform->request_close("library"));
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(app->get_window("library"), nullptr);
}

// Pages whose transport to the library window breaks on every message.
class BrokenPages : public RecordingPages {
 public:
  void run_page_callback(const std::string& label, uint64_t callback_id, const std::string& payload) override {
    if (label == "library") throw std::runtime_error("link broke");
    // Messages to the other windows are recorded as usual, so a test can see that they still
    // arrive.
    RecordingPages::run_page_callback(label, callback_id, payload);
  }
};

// An exception that escapes a call's handler, an event listener, a page's transport or a
// closure on the UI thread is answered or logged there; the rest carries on.
TEST_F(AppTest, AFaultInACallAnEventOrAClosureNeverLeavesTheApp) {
  BrokenPages broken;
  platform->set_page_channel(&broken);
  testing_tools::LogCapture log;
  open("library");
  open("main");
  open("settings");

  // Returning false says that the command is not this handler's, and the app looks further.
  app->set_command_handler([](App&, Invocation& invocation, Reply&) -> bool {
    if (invocation.command == "boom") throw std::runtime_error("handler broke");
    return false;
  });
  EXPECT_EQ(call("main", "boom").error, "command `boom` failed: handler broke");
  // A host facility command that trips over its argument's type.
  EXPECT_EQ(call("settings", "plugin:dialog|open", {{"options", {{"directory", "yes"}}}}).error,
            "command `plugin:dialog|open` failed: [json.exception.type_error.302] type must be boolean, but is string");

  // The window with the broken transport registers first, and the throwing back-end listener below
  // does too, so the good ones are reached only if the app goes on after a fault.
  listen("library", "x", {{"kind", "Any"}}, 1);
  listen("main", "x", {{"kind", "Any"}}, 2);
  int heard_by_back_end = 0;
  app->listen("x", [](const Json&) { throw std::runtime_error("listener broke"); });
  app->listen("x", [&](const Json&) { ++heard_by_back_end; });
  app->emit("x", 1);
  // One entry is enough proof: replies to call() do not pass through the page channel, so only the
  // event can be here.
  ASSERT_EQ(broken.received.size(), 1u);
  EXPECT_EQ(broken.received[0].label, "main");
  EXPECT_EQ(heard_by_back_end, 1);

  std::vector<int> ran;
  // The broken closure is queued ahead of the good one, and a single drain has to get through
  // both.
  platform->post([] { throw std::runtime_error("closure broke"); });
  platform->post([&] { ran.push_back(2); });
  platform->drain();
  EXPECT_EQ(ran, (std::vector<int>{2}));

  // The whole log is compared, so each fault must be logged exactly once and in the order it
  // happened.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "ipc: command boom failed: handler broke",
                             "ipc: command plugin:dialog|open failed: [json.exception.type_error.302] type must be "
                             "boolean, but is string",
                             "events: x could not be delivered to library: link broke",
                             "events: x could not be delivered to the back end: listener broke",
                             "ui: closure broke",
                         }));
  // The platform outlives the local channel, so it must stop pointing at it before the test
  // returns.
  platform->set_page_channel(&pages);
}

}  // namespace
}  // namespace vorn::host
