// The GTK host's pages under a real X server (Xvfb): served from a hand-made table into
// real web views, their calls both ways, events, refused navigation, links for the
// opener, native alert and confirm, web notifications, and what the window shows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "src/host/gtk/gtk_facilities.h"
#include "tests/integration/gtk_host_fixture.h"

namespace vorn::host::gtk_test {
namespace {

using testing::wait_until;

// Whether the recording default browser was handed `address`.
bool was_opened(const std::string& address) {
  std::ifstream in(desktop().opened);
  for (std::string line; std::getline(in, line);)
    if (line == address) return true;
  return false;
}

TEST_F(GtkHostTest, PageCallsCommandsAndFacilitiesAndHearsEvents) {
  ASSERT_TRUE(open("library", "Meetings"));
  Json loaded = await_report("library", "loaded");
  EXPECT_EQ(loaded["label"], "library");
  EXPECT_EQ(loaded["secure"], true);
  EXPECT_EQ(loaded["href"], "vorn://localhost/#/library");
  await_report("library", "ready");

  app->emit("test://calls", nullptr);
  Json calls = await_report("library", "calls");
  // Bytes both ways: two attachments read like arrays, the reply raw.
  EXPECT_EQ(calls["echoed"], Json::parse("[255, 250, 2, 1, 0, 3, 4]"));
  EXPECT_EQ(calls["raw"], 4);
  // The caller is the web view's window, whatever the arguments claim.
  EXPECT_EQ(calls["caller"], "library");
  // A reply the command wrote as JSON text reads as the value it writes.
  EXPECT_EQ(calls["text"], Json::parse(R"({"list":[1,"\u00e9t\u00e9",{"x":null}]})"));
  EXPECT_EQ(calls["fails"], "this command fails on purpose");
  EXPECT_EQ(calls["acl"], "Command plugin:dialog|open not allowed by ACL");
  EXPECT_EQ(calls["store"], Json::parse("[42, true]"));

  app->emit("test://ping", {{"n", 1}});
  EXPECT_EQ(await_report("library", "ping"), Json({{"n", 1}}));
}

TEST_F(GtkHostTest, NavigationElsewhereIsRefusedAndLinksLeaveThroughTheOpener) {
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");

  app->emit("test://navigate", nullptr);
  EXPECT_TRUE(wait_until([&] { return logged("window library: refused navigation to https://example.invalid/away"); }));
  app->emit("test://click", "inside");  // a plain link is a navigation like any other
  EXPECT_TRUE(
      wait_until([&] { return logged("window library: refused navigation to https://example.invalid/inside"); }));
  app->emit("test://where", nullptr);
  EXPECT_EQ(await_report("library", "where"), "vorn://localhost/#/library");

  // A link with target "_blank" goes to the system's default browser.
  app->emit("test://click", "external");
  EXPECT_TRUE(wait_until([&] { return was_opened("https://example.invalid/notes"); }))
      << "the default browser was never started";
  EXPECT_FALSE(logged("refused navigation to https://example.invalid/notes"));
}

TEST_F(GtkHostTest, CallsWithoutTheInvokeKeyGetNoReply) {
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");
  app->emit("test://no-key", nullptr);
  Json answer = await_report("library", "no-key");
  EXPECT_EQ(answer["status"], 403);
  EXPECT_EQ(answer["reply"], nullptr);
  EXPECT_TRUE(logged("ipc: the invoke key of a call from window library did not match"));
}

TEST_F(GtkHostTest, TheOpenerShowsAnItemInTheFileManagerOrElseOpensItsFolder) {
  fs::path folder = dir / "recordings";
  fs::create_directories(folder);
  fs::path clip = folder / "clip.mp3";
  std::ofstream(clip) << "ID3";
  // No file manager on the bus: the folder opens with the default handler (GIO hands
  // a local folder over as its path).
  ASSERT_TRUE(app->opener().reveal_item(clip.string()));
  EXPECT_TRUE(wait_until([&] { return was_opened(folder.string()) || was_opened("file://" + folder.string()); }));

  desktop().session->set_file_manager(true);
  auto shown = app->opener().reveal_item(clip.string());
  desktop().session->set_file_manager(false);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(desktop().session->shown_items(), std::vector<std::string>{"file://" + clip.string()});

  auto missing = app->opener().reveal_item((folder / "gone.mp3").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "reveal " + (folder / "gone.mp3").string() + ": no such file or folder");
  auto unhandled = app->opener().open_url("tel:+4930123456");  // nothing handles telephone numbers here
  ASSERT_FALSE(unhandled);
  EXPECT_TRUE(unhandled.error().starts_with("open tel:+4930123456: ")) << unhandled.error();
}

// The dialog windows GTK shows now, newest last.
std::vector<GtkWindow*> message_dialogs() {
  std::vector<GtkWindow*> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next)
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found.push_back(GTK_WINDOW(it->data));
  g_list_free(toplevels);
  return found;
}

std::string dialog_text(GtkWindow* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

struct DialogCase {
  const char* name;
  gint confirm_answer;
  bool confirmed;
};

void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class GtkDialogTest : public GtkHostTest, public ::testing::WithParamInterface<DialogCase> {};

TEST_P(GtkDialogTest, AlertAndConfirmShowNativeDialogsAndAnswerThePage) {
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");
  app->emit("test://dialogs", nullptr);
  ASSERT_TRUE(wait_until([] { return message_dialogs().size() == 1; })) << "no alert dialog";
  GtkWindow* alert = message_dialogs()[0];
  EXPECT_EQ(dialog_text(alert), "hello from the page");
  EXPECT_STREQ(gtk_window_get_title(alert), "Meetings");
  gtk_dialog_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);

  ASSERT_TRUE(wait_until([] {
    auto shown = message_dialogs();
    return shown.size() == 1 && dialog_text(shown[0]) == "go on?";
  })) << "no confirm dialog after the alert";
  gtk_dialog_response(GTK_DIALOG(message_dialogs()[0]), GetParam().confirm_answer);
  EXPECT_EQ(await_report("library", "confirmed"), GetParam().confirmed);
}

INSTANTIATE_TEST_SUITE_P(Answers, GtkDialogTest,
                         ::testing::Values(DialogCase{"ok", GTK_RESPONSE_OK, true},
                                           DialogCase{"cancel", GTK_RESPONSE_CANCEL, false},
                                           DialogCase{"closed", GTK_RESPONSE_DELETE_EVENT, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GtkHostTest, WebNotificationsReachTheDesktopNotificationServer) {
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");
  size_t before = desktop().session->notifications().size();
  app->emit("test://notify", nullptr);
  ASSERT_TRUE(wait_until([&] { return desktop().session->notifications().size() > before; }));
  auto shown = desktop().session->notifications().back();
  EXPECT_EQ(shown.summary, "Recording saved");
  EXPECT_EQ(shown.body, "Weekly sync");
  EXPECT_EQ(shown.app_name, "vorn");
}

TEST_F(GtkHostTest, CallsAsLargeAsTheCommandsTakeCrossTheRequestBody) {
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");
  constexpr size_t kRecording = 100'000'000;  // about three hours of 128 kbit/s audio
  app->emit("test://large", kRecording);
  Json large = await_report("library", "large");
  EXPECT_EQ(large["large"], (Json{{"size", kRecording}, {"intact", true}, {"title", "Long meeting"}})) << large.dump();
  EXPECT_EQ(large["after"], "library");
}

// Long replies travel another way than short ones; each reaches its own call whole, however
// many are under way at once.
TEST_F(GtkHostTest, LongRepliesReachTheirCallsWhole) {
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");
  struct Case {
    const char* tag;
    size_t count;
    bool as_text;
  };
  // An entry is about 30 bytes: from a few bytes to about 3 MB, on both sides of 64 KiB.
  const std::vector<Case> cases = {{"short", 3, false},      {"under", 2000, true},   {"over", 3500, true},
                                   {"value", 50'000, false}, {"text", 100'000, true}, {"both", 100'000, false}};
  Json asked = Json::array();
  Json expected = Json::array();
  for (const Case& c : cases) {
    asked.push_back(Json{{"tag", c.tag}, {"count", c.count}, {"asText", c.as_text}});
    expected.push_back(Json{{"tag", c.tag}, {"count", c.count}, {"intact", true}});
  }
  app->emit("test://long-replies", asked);
  Json outcome = await_report("library", "long-replies");
  EXPECT_EQ(outcome["outcome"], expected);
  EXPECT_EQ(outcome["after"], "library");
}

// A call sent in pieces is cut wherever the piece size falls: inside an attachment's length,
// at an attachment's first byte, through a small attachment, and around empty ones.
TEST_F(GtkHostTest, AttachmentsCutByThePiecesOfACallArriveWhole) {
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");
  constexpr size_t kPiece = size_t(4) << 20;  // what one request of a call carries
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  for (const Case& c :
       {Case{"a length across a cut", {kPiece - 70, 9'000'000}},
        Case{"small ones between large ones", {kPiece, 0, 3, kPiece + 5, 0}}, Case{"one small call", {1, 2, 3}}}) {
    reports.clear();
    app->emit("test://attachments", c.sizes);
    Json outcome = await_report("library", "attachments");
    Json expected = Json::array();
    for (size_t size : c.sizes) expected.push_back(Json{{"size", size}, {"intact", true}});
    EXPECT_EQ(outcome, expected) << c.name;
  }
}

TEST_F(GtkHostTest, ACallOverTheLimitIsRefusedToThatCallAlone) {
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");
  struct Case {
    const char* name;
    const char* limit;
    size_t size;
  };
  // In one request, and in pieces with the limit crossed by a piece before the last.
  for (const Case& c : {Case{"one request", "1000000", 2'000'000}, Case{"in pieces", "5000000", 13'000'000}}) {
    ::setenv("VORN_TEST_IPC_CALL_LIMIT", c.limit, 1);
    reports.clear();  // each case waits for its own report
    app->emit("test://large", c.size);
    Json large = await_report("library", "large");
    ::unsetenv("VORN_TEST_IPC_CALL_LIMIT");
    EXPECT_EQ(large["error"], fmt::format("the call is larger than the {} bytes a call may carry", c.limit))
        << c.name << ": " << large.dump();
    EXPECT_FALSE(large.contains("large")) << c.name;
    EXPECT_EQ(large["after"], "library") << c.name;  // the page's link carries on
  }
}

TEST_F(GtkHostTest, AHungNotificationServerHoldsNoWindow) {
  auto& server = desktop().session->notification_server();
  server.set_capabilities({"body", "body-markup"});
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");
  size_t before = server.notifications().size();
  int asked_before = server.capability_requests();

  server.set_hanging(true);
  // Sent from the UI thread while the server answers nothing: the capabilities and both
  // notifications reach it without waiting on one another, and the page still answers.
  ASSERT_TRUE(app->notifier().notify({"First", "one"}));
  ASSERT_TRUE(app->notifier().notify({"Second", "two"}));
  ASSERT_TRUE(wait_until([&] { return server.held_calls() >= 3; }));
  app->emit("test://ping", {{"n", 2}});
  EXPECT_EQ(await_report("library", "ping"), Json({{"n", 2}}));
  EXPECT_FALSE(app->notifier().capabilities());

  server.set_hanging(false);
  ASSERT_TRUE(wait_until([&] { return app->notifier().capabilities().has_value(); }));
  EXPECT_EQ(*app->notifier().capabilities(), (std::vector<std::string>{"body", "body-markup"}));
  ASSERT_TRUE(app->notifier().notify({"Third", "three"}));
  ASSERT_TRUE(wait_until([&] { return server.notifications().size() == before + 3; }));
  std::vector<std::string> summaries;
  for (size_t i = before; i < before + 3; ++i) summaries.push_back(server.notifications()[i].summary);
  EXPECT_EQ(summaries, (std::vector<std::string>{"First", "Second", "Third"}));
  EXPECT_EQ(server.capability_requests(), asked_before + 1);  // asked once, then kept
  EXPECT_FALSE(logged("notification"));
  server.set_capabilities({"body"});
}

// A refusal that comes back from the bus after notify answered goes to the sender that
// asked to hear it (the meetings area writes its own line), else is the host's one line.
TEST_F(GtkHostTest, ARefusedNotificationIsToldToItsSender) {
  auto& server = desktop().session->notification_server();
  server.set_refusing(true);
  host::gtk::GtkNotifier notifier("vorn");
  std::vector<std::string> told;
  host::Notification prep{"Meeting prep ready", "Hi", [&told](const std::string& error) { told.push_back(error); }};
  ASSERT_TRUE(notifier.notify(prep));
  ASSERT_TRUE(wait_until([&] { return !told.empty(); }));
  EXPECT_EQ(told, (std::vector<std::string>{"GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "
                                            "The name org.freedesktop.Notifications is not owned"}));
  EXPECT_FALSE(logged("notification: GDBus"));
  ASSERT_TRUE(notifier.notify({"Plain", "no sender"}));
  EXPECT_TRUE(
      wait_until([&] { return logged("notification: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown"); }));
  server.set_refusing(false);
}

// A server that reads body markup gets "&", "<" and ">" escaped; one that does not gets the text.
// A notifier asks a server once, so each server is met by a notifier of its own.
TEST_F(GtkHostTest, NotificationBodiesAreEscapedOnlyForServersThatReadMarkup) {
  auto& server = desktop().session->notification_server();
  const host::Notification prep{"Meeting prep ready", "Q&A <b>budget</b> > 5"};
  for (auto [caps, body] : {std::pair{std::vector<std::string>{"body", "body-markup"},
                                      std::string("Q&amp;A &lt;b&gt;budget&lt;/b&gt; &gt; 5")},
                            std::pair{std::vector<std::string>{"body"}, std::string("Q&A <b>budget</b> > 5")}}) {
    server.set_capabilities(caps);
    host::gtk::GtkNotifier notifier("vorn");
    size_t before = server.notifications().size();
    ASSERT_TRUE(notifier.notify(prep));
    ASSERT_TRUE(wait_until([&] { return server.notifications().size() > before; }));
    auto shown = server.notifications().back();
    EXPECT_EQ(shown.summary, "Meeting prep ready");
    EXPECT_EQ(shown.body, body);
    EXPECT_EQ(notifier.capabilities(), std::optional(caps));
  }
  server.set_capabilities({"body"});
}

// A page whose web process dies is noticed: the program hears which window lost its page,
// the page is loaded again and answers, and the listeners of the dead page are gone (the new
// page's listener ids start over, so a stale one would deliver every event twice).
TEST_F(GtkHostTest, APageWhoseProcessEndsIsLoadedAgain) {
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");
  std::vector<std::string> lost;
  app->set_page_lost_handler([&lost](App&, const std::string& label) { lost.push_back(label); });
  std::vector<int> processes = testing::web_processes_under(::getpid());
  ASSERT_FALSE(processes.empty());

  reports.clear();
  for (int pid : processes) ::kill(pid, SIGKILL);
  await_report("library", "ready");
  EXPECT_EQ(lost, std::vector<std::string>{"library"});
  EXPECT_TRUE(logged("window library: the page's process ended (crashed); reloading"));
  for (int pid : testing::web_processes_under(::getpid()))
    EXPECT_EQ(std::count(processes.begin(), processes.end(), pid), 0) << "a new web process carries the page";

  // Events reach a page in the order sent, so a second copy of the first would come before the next.
  auto reported = [&](int n) {
    return std::count_if(reports.begin(), reports.end(), [n](const Report& r) { return r.value == Json({{"n", n}}); });
  };
  app->emit("test://ping", {{"n", 3}});
  app->emit("test://ping", {{"n", 4}});
  ASSERT_TRUE(wait_until([&] { return reported(4) > 0; }));
  EXPECT_EQ(reported(3), 1) << "each event reaches the page once";
  app->set_page_lost_handler(nullptr);
}

// The colour of one pixel of a snapshot, as 0xRRGGBB.
uint32_t pixel(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  return reinterpret_cast<uint32_t*>(row)[x] & 0xffffff;
}

TEST_F(GtkHostTest, ThePageIsDrawnInTheWindow) {
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");
  GtkWidget* view = testing::find_descendant(GTK_WIDGET(testing::find_toplevel("Meetings")), WEBKIT_TYPE_WEB_VIEW);
  ASSERT_TRUE(view);
  struct Shot {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } shot;
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(wait_until([&] { return shot.done; }));
  ASSERT_TRUE(shot.surface);
  cairo_surface_t* image = cairo_surface_map_to_image(shot.surface, nullptr);
  cairo_surface_write_to_png(image, (dir / "page.png").c_str());
  // The drag strip across the top, the heading's dark text below it on white.
  EXPECT_EQ(pixel(image, 5, 5), 0xddddddu);
  EXPECT_EQ(pixel(image, 400, 300), 0xffffffu);
  int dark = 0;
  for (int y = 30; y < 80; ++y)
    for (int x = 0; x < 300; ++x) dark += pixel(image, x, y) == 0x1c1c1cu;
  EXPECT_GT(dark, 100) << "no heading text drawn; see " << (dir / "page.png");
  cairo_surface_unmap_image(shot.surface, image);
  cairo_surface_destroy(shot.surface);
}

}  // namespace
}  // namespace vorn::host::gtk_test
