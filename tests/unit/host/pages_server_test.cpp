#include "src/host/headless/pages_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/app_context.h"
#include "src/assets/asset_table.h"
#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/host/app.h"
#include "src/host/headless/headless_platform.h"
#include "tests/fakes/raw_client.h"
#include "tests/support/eventually.h"

namespace vorn::host {
namespace {

namespace fs = std::filesystem;
using testing_tools::eventually;

// The real server on 127.0.0.1 under an App on a manual clock; pages are bare WebSocket
// connections, which is all a page's end is to the server.
class PagesServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("vorn-pages-test-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    auto context = build_app_context(nullptr);
    ASSERT_TRUE(context) << context.error();
    auto owned = std::make_unique<HeadlessPlatform>();
    platform_ = owned.get();
    clock_ = std::make_shared<ManualClock>();
    AppServices services{make_shared_ref<AppContext>(std::move(*context)), make_shared_ref<Runtime>(),
                         SharedRef<Clock>(clock_), make_shared_ref<StoreRegistry>(dir_)};
    app_ = std::make_unique<App>(std::move(services), std::move(owned));
    auto server = PagesServer::start(*platform_, assets_, 0);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    platform_->set_page_channel(server_.get());
    app_->set_page_lost_handler([this](App&, const std::string& label) {
      std::lock_guard lock(mutex_);
      lost_.push_back(label);
    });
  }
  void TearDown() override {
    platform_->set_page_channel(nullptr);
    server_.reset();
    app_.reset();
    fs::remove_all(dir_);
  }

  // A window whose handler notes each page end it hears.
  void open(const std::string& label) {
    WindowOptions options;
    options.label = label;
    auto window = app_->create_window(options);
    ASSERT_TRUE(window) << window.error();
    (*window)->on_event([this, label](WindowEvent& event) {
      if (event.kind == WindowEvent::Kind::kPageEnded) ended_.push_back(label);
    });
  }

  // A page of the window: its WebSocket, upgraded.
  fakes::RawConnection connect(const std::string& label) {
    std::string url = server_->window_url(label);
    std::string token = url.substr(url.find("window=") + 7, 32);
    auto peer = fakes::RawConnection::open(server_->port());
    EXPECT_TRUE(peer) << peer.error();
    std::string request = fmt::format(
        "GET /__vorn/ipc?window={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://127.0.0.1:{}\r\n"
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n",
        token, server_->port(), server_->port());
    EXPECT_TRUE(peer->send(request));
    auto switched = peer->read_until("\r\n\r\n");
    EXPECT_TRUE(switched && switched->starts_with("HTTP/1.1 101")) << (switched ? *switched : switched.error());
    return std::move(*peer);
  }

  // Runs the UI thread's closures until `done` holds.
  bool pump_until(const std::function<bool()>& done) {
    return eventually([&] {
      platform_->drain();
      return done();
    });
  }
  std::vector<std::string> lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }

  fs::path dir_;
  AssetTable assets_{{}, {}};
  HeadlessPlatform* platform_ = nullptr;
  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<App> app_;
  std::unique_ptr<PagesServer> server_;
  std::vector<std::string> ended_;  // UI thread
  std::mutex mutex_;
  std::vector<std::string> lost_;  // guarded by mutex_
};

TEST_F(PagesServerTest, AWindowWhosePageEndsAndDoesNotComeBackHearsItOnceTheWaitIsOver) {
  open("waveform");
  open("main");
  fakes::RawConnection main_page = connect("main");
  fakes::RawConnection page = connect("waveform");
  page.close();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(kPageReturnGrace - std::chrono::milliseconds(1));
  platform_->drain();
  EXPECT_TRUE(ended_.empty());
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(pump_until([&] { return !ended_.empty(); }));
  EXPECT_EQ(ended_, std::vector<std::string>{"waveform"});
  EXPECT_TRUE(lost().empty());
  EXPECT_NE(app_->get_window("waveform"), nullptr);  // the window's handler decides its end
}

TEST_F(PagesServerTest, APageInItsPlaceWithinTheWaitIsALostPageLoadedAgain) {
  open("waveform");
  fakes::RawConnection first = connect("waveform");
  first.close();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  fakes::RawConnection again = connect("waveform");
  ASSERT_TRUE(pump_until([&] { return !lost().empty(); }));
  EXPECT_EQ(lost(), std::vector<std::string>{"waveform"});
  clock_->advance(kPageReturnGrace);
  // The page in its place ends as well: only that end is heard, once its own wait is over.
  again.close();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(kPageReturnGrace);
  ASSERT_TRUE(pump_until([&] { return !ended_.empty(); }));
  platform_->drain();
  EXPECT_EQ(ended_, std::vector<std::string>{"waveform"});
  EXPECT_EQ(lost(), std::vector<std::string>{"waveform"});
}

TEST_F(PagesServerTest, AWindowThatWentAndANewOneOfItsLabelHearNothingOfTheOldPage) {
  open("waveform");
  fakes::RawConnection old_page = connect("waveform");
  // The window goes first (its page closed it): the server ends the page's connection.
  ASSERT_TRUE(app_->get_window("waveform")->destroy());
  EXPECT_TRUE(old_page.closed_within(std::chrono::seconds(10)));
  open("waveform");
  // Its own page connects and ends: that is the one end it hears.
  fakes::RawConnection page = connect("waveform");
  page.close();
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(kPageReturnGrace);
  ASSERT_TRUE(pump_until([&] { return !ended_.empty(); }));
  EXPECT_EQ(clock_->sleepers(), 0u);
  platform_->drain();
  EXPECT_EQ(ended_, std::vector<std::string>{"waveform"});
  EXPECT_TRUE(lost().empty());
}

}  // namespace
}  // namespace vorn::host
