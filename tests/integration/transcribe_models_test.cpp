// The model downloads end to end: the program's lock pointed (through the test hook) at a
// model host on 127.0.0.1 over https, the real size cap, and readiness read back after each
// failure.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/test_hooks.h"
#include "src/core/text.h"
#include "src/model_manager/download/download_commands.h"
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
using fakes::HostedBundle;
using ::testing::StartsWith;

using HostEnvironment = fakes::ModelHostEnvironment;
// Registered while statics are initialised, so before the tests run; GoogleTest then owns the
// environment, which must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HostEnvironment(64 * 1024, /*trust_ca=*/true));

fakes::ModelHost& host() { return HostEnvironment::host(); }
// The tests pair `files[2]` of this bundle with `joiner()`, so a change in the bundle's file order
// breaks the expected digests and lengths.
const HostedBundle& recognizer() { return HostEnvironment::speech()[0]; }

class ModelDownloadsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns before `downloads_` is built, and GoogleTest then leaves out the test
    // body that would use the null pointer.
    if (!test_hooks_enabled()) GTEST_SKIP() << "needs a build with VORN_TEST_HOOKS";
    // The host outlives each test, so the bundles are served afresh to replace a bad answer that
    // an earlier test put on one of their paths.
    for (const auto& b : HostEnvironment::speech()) host().serve(b);
    for (const auto& b : HostEnvironment::notes()) host().serve(b);
    host().service().clear_requests();
    // The engine's own client settings: the CA comes from the test hook.
    downloads_ = std::make_unique<ModelDownloads>(
        runtime_, clock_, [this]() -> Result<fs::path> { return dir_.path(); },
        [this](const std::string& event, json::Value payload) {
          std::lock_guard lock(mutex_);
          events_.push_back(event + " " + payload.dump());
        });
  }
  // Blocks until the speech download has ended, so a test can look at events, files and requests
  // straight afterwards.
  Status stt() { return fakes::await(runtime_, downloads_->download_local_stt()); }
  std::string address(const std::string& path) const {
    return host().cdn_base() + "/" + recognizer().folder + "/" + recognizer().prefix + "/" + path;
  }
  fs::path destination(const std::string& path) const {
    return dir_.path() / "models" / recognizer().install_path / path;
  }
  // Returns a copy made under the lock, so callers can index it while the callback is still free
  // to append.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  testing_support::TempDir dir_;
  Runtime runtime_;
  SystemClock clock_;
  std::unique_ptr<ModelDownloads> downloads_;
  std::mutex mutex_;
  std::vector<std::string> events_;  // guarded by mutex_
};

TEST_F(ModelDownloadsEndToEnd, BothKindsBecomeReady) {
  ASSERT_TRUE(stt());
  ASSERT_TRUE(fakes::await(runtime_, downloads_->download_local_llm()));
  auto status = model_manager::local_model_status(dir_.path());
  ASSERT_TRUE(status);
  // Compared as text, so the order of the keys and any additional field matter too.
  EXPECT_EQ(model_manager::to_json(*status).dump(),
            R"({"state":"ready","version":")" + model_manager::speech_models_key() + R"(","llmReady":true})");
  EXPECT_TRUE(model_manager::local_models_ready(dir_.path()));
  auto all = events();
  // `stt()` waits for its end before the second download starts, so events 0 to 6 are the speech
  // run's and 7 and 8 the other's.
  EXPECT_EQ(all.size(), 9u);
  EXPECT_EQ(all[6], "model://stt/done null");
  EXPECT_EQ(all[8], "model://llm/done null");
}

// Declared early because `Fault` names it in a signature while the class itself takes `Fault` as
// its parameter type.
class DownloadFault;

// One bad answer from the host and the error it must cause. Both are functions because the host's
// address and the test's temporary folder are wanted when the test runs, not when the parameter
// list is built.
struct Fault {
  std::string name;
  std::function<void()> serve;
  // The expected text, from the test fixture's addresses and paths.
  std::function<std::string(const DownloadFault&)> text;
  // Set where the message ends in wording that the test does not fix, such as the reason for a
  // failed read.
  bool prefix_only = false;
  friend void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }
};

// The fixture's helpers are protected and the lambdas in the fault list are not members, so these
// public forwards give them access.
class DownloadFault : public ModelDownloadsEndToEnd, public ::testing::WithParamInterface<Fault> {
 public:
  std::string address_of(const std::string& path) const { return address(path); }
  fs::path destination_of(const std::string& path) const { return destination(path); }
};

TEST_P(DownloadFault, FailsWithItsTextAndLeavesTheModelsNotReady) {
  // Ready before, so that the failure must take readiness away.
  ASSERT_TRUE(stt());
  // Verified files are skipped by a later run, so without this removal the second download could
  // pass without asking for the replaced file.
  fs::remove_all(dir_.path() / "models" / recognizer().install_path);
  GetParam().serve();
  {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  auto failed = stt();
  ASSERT_FALSE(failed);
  std::string expected = GetParam().text(*this);
  if (GetParam().prefix_only) {
    EXPECT_THAT(failed.error(), StartsWith(expected));
  } else {
    EXPECT_EQ(failed.error(), expected);
  }
  EXPECT_FALSE(model_manager::stt_ready(dir_.path()));
  // The payload is the same error text as a JSON string, so it is dumped here to get the same
  // quotes and escapes.
  EXPECT_EQ(events().back(), "model://stt/error " + json::Value(failed.error()).dump());
}

std::string joiner() { return "joiner.int8.onnx"; }

INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadFault,
    ::testing::Values(
        Fault{"WrongFileDigest",
              [] {
                // The answer is a normal 200 with complete content, which leaves the digest as the
                // only thing to fail on.
                host().serve_path(recognizer(), joiner(),
                                  FakeResponse::text(200, "application/octet-stream", std::string(64 * 1024, 'w')));
              },
              [](const DownloadFault& t) {
                return "integrity check failed for " + t.destination_of(joiner()).string() + ": expected " +
                       sha256_hex(recognizer().files[2].content) + ", got " + sha256_hex(std::string(64 * 1024, 'w'));
              }},
        Fault{"WrongManifestDigest",
              [] {
                // The added line leaves the file entries as they were, so the run must stop at the
                // manifest's own digest. The expected value is the digest of the unchanged
                // manifest.
                host().serve_path(recognizer(), "SHA256SUMS",
                                  FakeResponse::text(200, "text/plain", recognizer().manifest() + "# more\n"));
              },
              [](const DownloadFault&) {
                return "manifest integrity check failed for " + recognizer().folder + ": expected " +
                       sha256_hex(recognizer().manifest()) + ", got " +
                       sha256_hex(recognizer().manifest() + "# more\n");
              }},
        Fault{"NotFound", [] { host().serve_path(recognizer(), joiner(), FakeResponse::text(404, "text/plain", "")); },
              [](const DownloadFault& t) { return "get " + t.address_of(joiner()) + ": HTTP 404 Not Found"; }},
        Fault{"CutMidFile",
              [] {
                // The header promises the whole file, but 1000 bytes arrive before the connection
                // closes, so the client sees a broken read rather than a short file with a wrong
                // digest.
                auto cut =
                    FakeResponse::text(200, "application/octet-stream", recognizer().files[2].content.substr(0, 1000));
                cut.headers.push_back({"Content-Length", std::to_string(recognizer().files[2].content.size())});
                cut.ending = FakeResponse::Ending::kClose;
                host().serve_path(recognizer(), joiner(), cut);
              },
              [](const DownloadFault& t) { return "read " + t.address_of(joiner()) + ": "; }, true},
        Fault{"Oversized",
              [] {
                // Repeats 1 MiB without end. The cap of 1073741824 bytes is 1024 such pieces, so
                // the next piece crosses it; about 1 GiB passes over loopback, which makes this a
                // heavy case.
                FakeResponse endless;
                endless.pieces = {std::string(1 << 20, 'z')};
                endless.repeat_pieces = true;
                endless.framing = FakeResponse::Framing::kUntilClose;
                host().serve_path(recognizer(), joiner(), endless);
              },
              [](const DownloadFault& t) {
                return t.destination_of(joiner()).string() + " exceeds the 1073741824-byte cap";
              }},
        Fault{"OversizedManifest",
              [] {
                // The manifest has a much smaller cap: 1048576 bytes are 16 pieces of 64 KiB, and
                // the 17th goes over. Chunked framing gives no total length in advance, so the
                // excess shows only as the data arrives.
                FakeResponse endless;
                endless.pieces = {std::string(64 * 1024, 'm')};
                endless.repeat_pieces = true;
                endless.framing = FakeResponse::Framing::kChunked;
                host().serve_path(recognizer(), "SHA256SUMS", endless);
              },
              [](const DownloadFault&) {
                return "read manifest " + recognizer().folder + ": the manifest exceeds 1048576 bytes";
              }}),
    [](const auto& info) { return info.param.name; });

// Cuts the joiner in a first run, repairs the host and runs again, then uses the host's request
// counts to tell which files were fetched a second time.
TEST_F(ModelDownloadsEndToEnd, ARerunAfterACutSkipsTheVerifiedFiles) {
  auto cut = FakeResponse::text(200, "application/octet-stream", recognizer().files[2].content.substr(0, 1000));
  cut.headers.push_back({"Content-Length", std::to_string(recognizer().files[2].content.size())});
  cut.ending = FakeResponse::Ending::kClose;
  host().serve_path(recognizer(), joiner(), cut);
  ASSERT_FALSE(stt());
  // The cut file stays under a `.part` name, apart from the name a finished file has.
  EXPECT_TRUE(fs::exists(destination(joiner()).string() + ".part"));

  host().serve(recognizer());
  // Forgets the first run's requests; otherwise the decoder and encoder counts below would include
  // their original downloads.
  host().service().clear_requests();
  ASSERT_TRUE(stt());
  EXPECT_EQ(host().requests_ending("decoder.int8.onnx"), 0u);
  EXPECT_EQ(host().requests_ending("encoder.int8.onnx"), 0u);
  // Counts requests only, so it holds whether the joiner is resumed or fetched from its start.
  EXPECT_EQ(host().requests_ending(joiner()), 1u);
  EXPECT_TRUE(model_manager::stt_ready(dir_.path()));
}

}  // namespace
}  // namespace vorn::model_download
