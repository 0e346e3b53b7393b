/*
 * Builds the desktop the GTK host tests run on and, for each test, an App whose pages can be
 * driven from C++. A test emits an event, the page's script reacts by calling commands, and the
 * command handler either answers the call or stores what the page reported, which the test then
 * waits for. The desktop is shared by the whole process and set up before the first test; the App,
 * the page table and the list of reports belong to one test. Tests wait for a page's "ready"
 * report before they emit events to it.
 */
#include "tests/integration/gtk_host_fixture.h"

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "config/app_context.h"
#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/host/gtk/gtk_platform.h"
#include "tests/support/missing_tool.h"

namespace vorn::host::gtk_test {

using testing::wait_until;

namespace {

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>vorn test page</title><script src="/page.js"></script></head>
<body style="margin:0;background:#fff">
<div id="drag" data-vorn-drag-region style="height:24px;background:#ddd"></div>
<h1 id="heading" style="color:#1c1c1c">vorn test page</h1>
<a id="external" href="https://example.invalid/notes" target="_blank">notes</a>
<a id="inside" href="https://example.invalid/inside">inside</a>
</body></html>)";

// main() waits for each listener's registration before the next and reports "ready" last, so an
// event emitted after that report finds its listener, while an earlier one may be missed. What
// main() itself throws is reported as "failure", which await_report turns into a test failure.
// Listeners run later, outside that catch: a call that is unexpectedly rejected in runCalls, for
// instance, shows only as a "calls" report that never comes.
constexpr const char* kPageJs = R"JS(
const host = window.__VORN_INTERNALS__;
const report = (step, value) => host.invoke("report", { step, value: value === undefined ? null : value });
const on = (event, fn) =>
  host.invoke("plugin:event|listen", {
    event, target: { kind: "Any" }, handler: host.transformCallback((message) => fn(message.payload)),
  });

async function runCalls() {
  const results = {};
  const echoed = await host.invoke("echo_bytes", { nested: { data: new Uint8Array([0, 1, 2, 250, 255]) }, plain: [3, 4] });
  results.echoed = echoed instanceof ArrayBuffer ? Array.from(new Uint8Array(echoed)) : "not bytes";
  results.raw = await host.invoke("raw_length", new Uint8Array([9, 8, 7, 6]));
  results.caller = await host.invoke("whoami", { label: "settings" });
  results.text = await host.invoke("json_text");
  try { await host.invoke("fails"); } catch (error) { results.fails = error; }
  try { await host.invoke("plugin:dialog|open", { options: { directory: true } }); } catch (error) { results.acl = error; }
  const rid = await host.invoke("plugin:store|load", { path: "settings.json", options: { autoSave: true } });
  await host.invoke("plugin:store|set", { rid, key: "answer", value: 42 });
  results.store = await host.invoke("plugin:store|get", { rid, key: "answer" });
  await report("calls", results);
}

async function main() {
  await report("loaded", { label: host.label, secure: window.isSecureContext, href: location.href });
  await on("test://ping", (payload) => report("ping", payload));
  await on("test://calls", runCalls);
  await on("test://navigate", () => { location.href = "https://example.invalid/away"; });
  await on("test://where", () => report("where", location.href));
  await on("test://click", (id) => document.getElementById(id).click());
  await on("test://dialogs", async () => {
    alert("hello from the page");
    await report("confirmed", confirm("go on?"));
  });
  await on("test://notify", () => { new Notification("Recording saved", { body: "Weekly sync" }); });
  // A recording of `size` bytes (a pattern the back end checks) in one call, then a small
  // call on the same link.
  // One hour of 128 kbit/s MP3 frames (noise as payload), finalized as a recorder would.
  await on("test://finalize-hour", async () => {
    const frames = Math.floor(3600 * 44100 / 1152);
    const audio = new Uint8Array(frames * 418);
    let at = 0;
    let seed = 7;
    for (let i = 0; i < frames; i++) {
      const pad = i % 49 !== 0;
      audio.set([0xff, 0xfb, pad ? 0x92 : 0x90, 0], at);
      const end = at + (pad ? 418 : 417);
      for (let j = at + 4; j < end; j++) audio[j] = (seed = (seed * 1103515245 + 12345) >>> 0) >>> 24;
      at = end;
    }
    const recording = audio.subarray(0, at);
    await report("finalize-hour-made", at);
    const started = performance.now();
    const reply = await host.invoke("local_finalize_recording", {
      audio: recording, title: "Bench", createdAt: "2024-05-01T10:30:00Z", durationSeconds: 3600, forceNew: true,
    }).catch((error) => ({ error: String(error) }));
    await report("finalize-hour", { seconds: (performance.now() - started) / 1000, bytes: at, reply });
  });
  // A recording of `size` bytes (a pattern the test checks in the stored file) finalized.
  await on("test://finalize", async (size) => {
    const audio = new Uint8Array(size);
    for (let i = 0; i < size; i += 4096) audio[i] = (i / 4096) & 0xff;
    const reply = await host.invoke("local_finalize_recording", {
      audio, title: "Long meeting", createdAt: "2024-03-01T09:00:00Z", durationSeconds: 10800, forceNew: true,
    }).catch((error) => ({ error: String(error) }));
    await report("finalize", reply);
  });
  await on("test://large", async (size) => {
    const audio = new Uint8Array(size);
    for (let i = 0; i < size; i += 4096) audio[i] = (i / 4096) & 0xff;
    audio[size - 1] = 0x5a;
    const outcome = {};
    try {
      outcome.large = await host.invoke("receive_recording", { audio, title: "Long meeting" });
    } catch (error) {
      outcome.error = String(error);
    }
    outcome.after = await host.invoke("whoami", {});
    await report("large", outcome);
  });
  // Byte arguments of these sizes in one call, each filled with a pattern of its own, so
  // that the pieces of a large call cut through attachments and their lengths.
  await on("test://attachments", async (sizes) => {
    const parts = sizes.map((size, k) => {
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 7 + k) & 0xff;
      return bytes;
    });
    const outcome = await host.invoke("check_attachments", { parts }).catch((error) => ({ error: String(error) }));
    await report("attachments", outcome);
  });
  // Replies of these sizes, all asked at once, each checked entry by entry.
  await on("test://long-replies", async (cases) => {
    const outcome = await Promise.all(cases.map(async ({ tag, count, asText }) => {
      try {
        const entries = await host.invoke("long_reply", { tag, count, asText });
        const intact = entries.every((entry, i) => entry === `${tag} \u00e9t\u00e9 \u{1f4dd} ${i}`);
        return { tag, count: entries.length, intact };
      } catch (error) {
        return { tag, error: String(error) };
      }
    }));
    await report("long-replies", { outcome, after: await host.invoke("whoami", {}) });
  });
  await on("test://no-key", async () => {
    const answer = await fetch("vorn://localhost/__vorn/ipc", { method: "POST", body: new Uint8Array([1, 2]) });
    await report("no-key", { status: answer.status, reply: answer.headers.get("X-Vorn-Reply") });
  });
  await report("ready", true);
}
main().catch((error) => report("failure", String(error)));
)JS";

// Sets up the desktop of Desktop's comment once per process.
class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* display = std::getenv("VORN_TEST_DISPLAY");
    // Unset and empty count alike. Returning here leaves ready false and root empty: the first
    // makes the tests skip, the second keeps TearDown from removing anything.
    if (!display || !*display) return;
    Desktop& d = desktop();
    // A reference, so that the assignment below fills in the shared Desktop and the tests and
    // TearDown see the path.
    fs::path& root = d.root;
    // The process id keeps test processes that run at the same time out of each other's folders.
    root = fs::temp_directory_path() / ("vorn-gtk-test-" + std::to_string(::getpid()));
    d.runtime.emplace(root / "runtime");
    // The folders exist and the variables name them before the session starts, since a process
    // inherits the environment as it is at its start.
    for (const char* leaf : {"data", "config", "cache"}) fs::create_directories(root / leaf);
    ::setenv("XDG_RUNTIME_DIR", d.runtime->path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);                  // no accessibility bus to wait for
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);  // page processes may outlive the folders
    ::unsetenv("GTK_THEME");
    d.opened = root / "opened.txt";
    testing::install_recording_browser(root / "data", root / "config", d.opened);
    d.session = testing::FakeSession::start();
    // The private bus's start clears these (GLib keeps tests off the user's bus).
    ::setenv("XDG_RUNTIME_DIR", d.runtime->path().c_str(), 1);
    ::setenv("DISPLAY", display, 1);
    // Set last, so that no test takes the desktop for usable before every step above has run.
    d.ready = true;
  }
  void TearDown() override {
    // The session ends before the folders it was started with are removed. This also runs after a
    // SetUp that returned early, when there is no session and root is empty.
    desktop().session.reset();
    if (!desktop().root.empty()) fs::remove_all(desktop().root);
    desktop().runtime.reset();
  }
};

::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

}  // namespace

// Built at the first call, whichever source file makes it, so it does not depend on the order in
// which globals are initialised.
Desktop& desktop() {
  static Desktop instance;
  return instance;
}

void GtkHostTest::SetUp() {
  if (!desktop().ready) VORN_SKIP_FOR_MISSING_TOOL("VORN_TEST_DISPLAY is not set: no X display to test on");
  // A parameterised test's name contains a slash, as in ".../ok", so this can be a nested path and
  // needs create_directories. The suite's name is not part of it: tests of the same name in two
  // suites would share a folder.
  dir = desktop().root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::create_directories(dir);
  // The table has to be filled before build() below turns it into what the context is made from.
  pages.file("/index.html", kIndexHtml).file("/page.js", kPageJs);
  auto built = build_app_context(pages.build());
  ASSERT_TRUE(built) << built.error();
  auto context = std::make_shared<AppContext>(std::move(*built));
  auto platform = testing::make_test_gtk_platform(*context, "gtk_host_test");
  ASSERT_TRUE(platform) << platform.error();
  // The services share ownership of the context that the platform was made from. The store
  // registry gets the test's own folder, which keeps one test's settings out of the next.
  AppServices services{SharedRef<const AppContext>(context), make_shared_ref<Runtime>(), make_shared_ref<ManualClock>(),
                       make_shared_ref<StoreRegistry>(dir)};
  app = std::make_unique<App>(std::move(services), std::move(*platform));
  // The handler captures the fixture, so the App must not outlive it; TearDown sees to that.
  app->set_command_handler([this](App&, Invocation& call, Reply& reply) { return handle(call, reply); });
}

// The App ends here, while the whole fixture still exists. Left to the destructor, reports would
// go first, as it is declared after app, and the handler could still be writing to it.
void GtkHostTest::TearDown() { app.reset(); }

// Answers true once it has taken a command, also when the reply is an error, and false for a name
// it does not know. Arguments are dereferenced unchecked, so a page must send each one that its
// command reads.
bool GtkHostTest::handle(Invocation& call, Reply& reply) {
  const std::string& name = call.command;
  if (name == "report") {
    // The script's report() replaces an undefined value with null, because JSON drops undefined
    // members and "value" would then be absent here.
    reports.push_back({call.window_label, call.arg("step")->get<std::string>(), *call.arg("value")});
    reply->json(nullptr);
  } else if (name == "echo_bytes") {
    auto data = read_bytes_value((*call.arg("nested"))["data"], call);
    auto plain = read_bytes_value(*call.arg("plain"), call);
    if (!data || !plain) {
      reply->error(!data ? data.error() : plain.error());
      return true;
    }
    // The first attachment is reversed and the second appended, so the reply proves that the
    // command read both: [0, 1, 2, 250, 255] and [3, 4] come back as [255, 250, 2, 1, 0, 3, 4].
    Bytes out(data->rbegin(), data->rend());
    out.insert(out.end(), plain->begin(), plain->end());
    reply->bytes(std::move(out));
  } else if (name == "raw_length") {
    // std::get throws if the body holds another alternative, hence the question first. The page's
    // bare four-byte array answers 4.
    reply->json(call.has_raw_body() ? Json(std::get<Bytes>(call.body).size()) : Json("not raw"));
  } else if (name == "receive_recording") {
    // The bytes as the command reads them: their length, and whether the page's pattern
    // arrived intact.
    auto audio = read_bytes_value(*call.arg("audio"), call);
    if (!audio) {
      reply->error(audio.error());
      return true;
    }
    // The emptiness check comes first because back() on an empty vector is undefined. The page
    // writes 0x5a into the last byte, so a recording cut short at its end is noticed.
    bool intact = !audio->empty() && audio->back() == 0x5a;
    // Samples one byte in 4096, which holds its block number modulo 256: offset 4096 holds 1, and
    // block 257 holds 1 again. The bound leaves out the last byte, since 0x5a may have overwritten
    // a sample there.
    for (size_t i = 0; intact && i + 1 < audio->size(); i += 4096) intact = (*audio)[i] == uint8_t(i / 4096);
    reply->json(Json{{"size", audio->size()}, {"intact", intact}, {"title", *call.arg("title")}});
  } else if (name == "check_attachments") {
    // Each attachment's size, and whether it holds the page's pattern for it.
    Json out = Json::array();
    const Json& parts = *call.arg("parts");
    for (size_t k = 0; k < parts.size(); ++k) {
      auto bytes = read_bytes_value(parts[k], call);
      if (!bytes) {
        reply->error(bytes.error());
        return true;
      }
      bool intact = true;
      // Every byte is compared here, unlike the sampling above, as a cut may fall anywhere. In
      // attachment 2, byte 0 is 2, byte 1 is 9 and byte 100 is 702 modulo 256, or 190. A shift by
      // one byte changes each value by 7, and a neighbour's bytes differ by 1. An empty attachment
      // counts as intact.
      for (size_t i = 0; intact && i < bytes->size(); ++i) intact = (*bytes)[i] == uint8_t(i * 7 + k);
      out.push_back(Json{{"size", bytes->size()}, {"intact", intact}});
    }
    reply->json(out);
  } else if (name == "json_text") {
    reply->json_text(R"({"list":[1,"\u00e9t\u00e9",{"x":null}]})");
  } else if (name == "long_reply") {
    // `count` entries, as a value or as kept text, to tell a reply cut or mixed with another.
    const size_t count = call.arg("count")->get<size_t>();
    const std::string tag = call.arg("tag")->get<std::string>();
    Json entries = Json::array();
    for (size_t i = 0; i < count; ++i) entries.push_back(fmt::format("{} \u00e9t\u00e9 \U0001f4dd {}", tag, i));
    if (call.arg("asText")->get<bool>())
      reply->json_text(json::to_compact(entries));
    else
      reply->json(std::move(entries));
  } else if (name == "whoami") {
    // Taken from the call, not from its arguments: runCalls passes the label "settings" and the
    // test expects "library". Other listeners use it as a small call that shows the link still
    // works after a large one.
    reply->json(call.window_label);
  } else if (name == "fails") {
    reply->error("this command fails on purpose");
  } else {
    // The reply is left untouched for a command that is not in this table.
    return false;
  }
  return true;
}

std::shared_ptr<Window> GtkHostTest::open(const std::string& label, const std::string& title, bool visible) {
  WindowOptions options;
  options.label = label;
  options.route = "/" + label;
  options.title = title;
  options.inner_size = LogicalSize{480, 360};
  options.visible = visible;
  auto window = app->create_window(options);
  EXPECT_TRUE(window) << window.error();
  return window ? *window : nullptr;
}

// Finds the oldest match, so a test that waits for the same step again clears reports first or
// gets the earlier value. The pointer is into the vector and holds only until the next report
// arrives or the list is cleared.
const Report* GtkHostTest::find_report(const std::string& window, const std::string& step) const {
  for (const Report& r : reports)
    if (r.window == window && r.step == step) return &r;
  return nullptr;
}
// A "failure" report from the same window ends the wait as well, so a broken page does not use up
// the whole timeout. The value is returned as a copy, which later reports cannot invalidate; if
// the step never came, the result is a null Json and the test is already marked failed.
Json GtkHostTest::await_report(const std::string& window, const std::string& step) {
  bool arrived = wait_until([&] { return find_report(window, step) || find_report(window, "failure"); });
  if (auto* failure = find_report(window, "failure")) ADD_FAILURE() << "page failed: " << failure->value.dump();
  EXPECT_TRUE(arrived) << window << " never reported " << step;
  auto* r = find_report(window, step);
  return r ? r->value : Json();
}
// Looks for the text within single lines of this test's own capture. It does not wait: for a line
// still to come, callers wrap it in wait_until.
bool GtkHostTest::logged(std::string_view text) {
  for (const auto& line : log_capture.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace vorn::host::gtk_test
