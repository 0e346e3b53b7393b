// The two download commands over the program's lock, pointed at a model host on 127.0.0.1
// through the lock override of the test hooks.
#include "src/model_manager/download/download_commands.h"

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/test_hooks.h"
#include "src/model_manager/model_lock.h"
#include "src/model_manager/readiness.h"
#include "tests/fakes/await.h"
#include "tests/fakes/model_host.h"
#include "tests/fakes/model_host_environment.h"
#include "tests/unit/core/temp_dir.h"

namespace vorn::model_download {
namespace {

namespace fs = std::filesystem;
using fakes::FakeResponse;
using ::testing::ElementsAre;
using ::testing::Pair;

using HostEnvironment = fakes::ModelHostEnvironment;
// Registered during static initialisation, before the tests run; gtest takes ownership of the
// object and deletes it. With trust_ca false, the fixture has to hand the host's CA file to the
// engine itself.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HostEnvironment(4096, /*trust_ca=*/false));

// Runs the commands against the host shared by the whole program, with a temporary data root, a
// manual clock and a recorder for the events. Each test gets its own ModelDownloads, so a busy
// state does not carry over from one test to the next.
class Downloads : public ::testing::Test {
 protected:
  using Event = std::pair<std::string, std::string>;

  void SetUp() override {
    // The skip returns from SetUp at once, so downloads_ stays null; gtest then leaves out the
    // test body that would use it.
    if (!test_hooks_enabled()) GTEST_SKIP() << "needs a build with VORN_TEST_HOOKS";
    // The host outlives each test, and some tests replace a file's answer with a hang or a 503.
    // Serving the bundles again restores the good answers, and clearing the log lets tests count
    // requests from zero.
    for (const auto& b : HostEnvironment::speech()) host().serve(b);
    for (const auto& b : HostEnvironment::notes()) host().serve(b);
    host().service().clear_requests();
    EngineOptions engine;
    engine.client.extra_ca_file = host().ca_file();
    // The root is looked up through root_result_ when a command asks for it, so a test can change
    // it after this point and see the effect on its next call.
    downloads_ = std::make_unique<ModelDownloads>(
        runtime_, clock_, [this]() -> Result<fs::path> { return root_result_; },
        [this](const std::string& event, json::Value payload) {
          // A download started through std::async reports while the test thread reads the events,
          // hence the lock.
          std::lock_guard lock(mutex_);
          events_.emplace_back(event, payload.dump());
        },
        engine);
  }

  static fakes::ModelHost& host() { return HostEnvironment::host(); }
  Status stt() { return fakes::await(runtime_, downloads_->download_local_stt()); }
  Status llm() { return fakes::await(runtime_, downloads_->download_local_llm()); }
  // Returns a copy taken under the lock, so a matcher can walk it while a download goes on adding
  // events.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  fs::path root() const { return dir_.path(); }

  testing_support::TempDir dir_;
  // Initialised from dir_, which therefore has to be declared first.
  Result<fs::path> root_result_ = dir_.path();
  Runtime runtime_;
  ManualClock clock_;
  // Declared after runtime_ and clock_, from which it is built, so it is destroyed before them.
  std::unique_ptr<ModelDownloads> downloads_;
  std::mutex mutex_;
  std::vector<Event> events_;  // guarded by mutex_
};

// The speech bundles hold six files together, so each one finished adds 1/6; the single notes file
// goes straight to 1.0. The expected fractions pass through json::Value to get the same digits as
// the payload. The done event comes last and carries null.
TEST_F(Downloads, BothKindsReportProgressAndBecomeReady) {
  ASSERT_TRUE(stt());
  ASSERT_TRUE(llm());
  EXPECT_THAT(events(), ElementsAre(Pair("model://stt/progress", json::Value(1.0 / 6).dump()),
                                    Pair("model://stt/progress", json::Value(2.0 / 6).dump()),
                                    Pair("model://stt/progress", "0.5"),
                                    Pair("model://stt/progress", json::Value(4.0 / 6).dump()),
                                    Pair("model://stt/progress", json::Value(5.0 / 6).dump()),
                                    Pair("model://stt/progress", "1.0"), Pair("model://stt/done", "null"),
                                    Pair("model://llm/progress", "1.0"), Pair("model://llm/done", "null")));
  auto status = model_manager::local_model_status(root());
  ASSERT_TRUE(status);
  EXPECT_EQ(model_manager::to_json(*status).dump(),
            R"({"state":"ready","version":")" + model_manager::speech_models_key() + R"(","llmReady":true})");
  // The time comes from the manual clock, which starts at 1700000000, so the recorded text can be
  // compared exactly.
  EXPECT_EQ(model_manager::read_models_manifest(root())->downloaded_at, "unix:1700000000");
  EXPECT_EQ(testing_support::read_all(model_manager::llm_install_dir(root()) / ".complete"),
            model_manager::notes_models_key());
  EXPECT_FALSE(downloads_->stt_busy());
  EXPECT_FALSE(downloads_->llm_busy());
}

// Files already verified are not fetched again, which leaves one request for each of the two
// speech manifests. The readiness manifest is still written anew: five seconds later on the clock
// gives 1700000005.
TEST_F(Downloads, ARepeatedDownloadOnlyAsksForTheManifests) {
  ASSERT_TRUE(stt());
  host().service().clear_requests();
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(stt());
  EXPECT_EQ(host().service().requests().size(), 2u);
  EXPECT_EQ(model_manager::read_models_manifest(root())->downloaded_at, "unix:1700000005");
}

TEST_F(Downloads, ASecondDownloadOfTheSameKindIsRefusedAtOnce) {
  host().serve_path(HostEnvironment::speech()[1], "tokens.txt", FakeResponse::hang());
  host().serve_path(HostEnvironment::speech()[0], "tokens.txt", FakeResponse::hang());
  auto first = std::async(std::launch::async, [&] { return stt(); });
  // Two manifests, three files, the hang. Should the bound that ends a hung test pass, the
  // stalled download is let go first, or the future's end would wait for it for good.
  bool started = host().service().wait_for_requests(6);
  if (!started) {
    clock_.advance(std::chrono::seconds(60));
    first.wait();
  }
  ASSERT_TRUE(started) << host().service().requests().size() << " requests";
  ASSERT_TRUE(downloads_->stt_busy());

  // The refusal comes back while the first download is still stalled, so the second call does not
  // queue behind it.
  auto second = stt();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a model download is already in progress");
  // The other kind goes on meanwhile.
  ASSERT_TRUE(llm());
  // The stalled speech download can add nothing in between, so the last event has to be the notes
  // one.
  EXPECT_EQ(events().back(), (Event{"model://llm/done", "null"}));

  // The clock may only move once the stall timer is asleep on it. A timer armed after the advance
  // would count from the new time, and first.get() would never return.
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::seconds(60));
  auto failed = first.get();
  ASSERT_FALSE(failed);
  // A single error event shows that the refused second call sent none; only the download that was
  // running reports its failure.
  auto all = events();
  std::size_t errors =
      std::count_if(all.begin(), all.end(), [](const Event& e) { return e.first == "model://stt/error"; });
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(all.back(), (Event{"model://stt/error", json::Value(failed.error()).dump()}));
  EXPECT_FALSE(downloads_->stt_busy());
  EXPECT_FALSE(model_manager::stt_ready(root()));
}

// Looking up the root and removing the old readiness marker both come before the first request. A
// failure there is returned to the caller alone, with no event, and the busy state is released.
TEST_F(Downloads, FailuresBeforeTheDownloadSendNoEvent) {
  root_result_ = fail("neither HOME nor USERPROFILE is set");
  EXPECT_EQ(stt().error(), "neither HOME nor USERPROFILE is set");
  root_result_ = root();
  // Puts a directory with a child where the marker file belongs, so removing the marker fails with
  // error 39. The .complete path below is blocked the same way.
  fs::create_directories(model_manager::models_manifest_path(root()) / "x");
  EXPECT_EQ(stt().error(), "invalidate STT readiness marker: Directory not empty (os error 39)");
  fs::create_directories(model_manager::llm_install_dir(root()) / ".complete" / "x");
  EXPECT_EQ(llm().error(), "invalidate LLM readiness marker: Directory not empty (os error 39)");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(host().service().requests().empty());
  EXPECT_FALSE(downloads_->stt_busy());
}

TEST_F(Downloads, AFailedDownloadLeavesTheKindNotReady) {
  ASSERT_TRUE(llm());
  ASSERT_TRUE(model_manager::llm_ready(root()));
  host().serve_path(HostEnvironment::notes()[0], "gemma-3-1b-it-qat-Q4_0.gguf",
                    FakeResponse::text(503, "text/plain", "busy"));
  // Without this the file would pass its digest check and be skipped, and the 503 would never be
  // asked for.
  fs::remove(model_manager::llm_install_dir(root()) / "gemma-3-1b-it-qat-Q4_0.gguf");
  {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  auto failed = llm();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "get " + host().cdn_base() +
                "/windows/gemma-3-1b-it-qat-4bit/v3/gemma-3-1b-it-qat-Q4_0.gguf: HTTP 503 Service Unavailable");
  EXPECT_THAT(events(), ElementsAre(Pair("model://llm/error", json::Value(failed.error()).dump())));
  // The marker of the earlier success was removed before the download began, so a failure leaves
  // the kind not ready instead of showing the old state.
  EXPECT_FALSE(model_manager::llm_ready(root()));
}

// Three ways to fail: a path with no parent directory, a parent that cannot be created because a
// regular file is in the way, and a marker path that is itself a directory. Each keeps its own
// prefix, so the message tells which step failed.
TEST(LlmMarker, Failures) {
  EXPECT_EQ(write_llm_marker(".complete").error(), "invalid llm marker path");
  testing_support::TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto blocked = write_llm_marker(dir / "file" / "llm" / ".complete");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "create llm marker dir: Not a directory (os error 20)");
  fs::create_directories(dir / "llm" / ".complete");
  EXPECT_EQ(write_llm_marker(dir / "llm" / ".complete").error(), "write llm marker: Is a directory (os error 21)");
}

}  // namespace
}  // namespace vorn::model_download
