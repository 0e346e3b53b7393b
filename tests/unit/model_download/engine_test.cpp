// The download engine against a model host on 127.0.0.1 over https.
#include "src/model_manager/download/engine.h"

#include <algorithm>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/core/text.h"
#include "tests/fakes/await.h"
#include "tests/fakes/model_host.h"
#include "tests/unit/core/temp_dir.h"

namespace vorn::model_download {
namespace {

namespace fs = std::filesystem;
using fakes::FakeResponse;
using fakes::HostedBundle;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the lock entry that fits a hosted bundle: the pinned digest is computed from the very
// manifest text the host serves. A test that then changes the served manifest gets a mismatch.
model_manager::LockedModelBundle locked(const HostedBundle& b) {
  model_manager::LockedModelBundle out{b.folder, b.prefix, b.install_path, sha256_hex(b.manifest()), {}};
  for (const auto& f : b.files) out.files.push_back(f.path);
  return out;
}

// Starts a host for each test, so replaced answers and the request log need no resetting between
// tests. The fetch overloads turn hosted bundles into lock entries, run the engine to its end and
// collect the reported shares.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = fakes::ModelHost::start(true);
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    for (const auto& b : speech_) host_->serve(b);
    options_.client.extra_ca_file = host_->ca_file();
  }

  // Blocks until the engine has finished. The shares are appended by the callback without a lock,
  // so read them only after this has returned. They also add up over several calls unless the test
  // clears them.
  Status fetch(const std::vector<HostedBundle>& bundles, Clock& clock) {
    std::vector<model_manager::LockedModelBundle> list;
    for (const auto& b : bundles) list.push_back(locked(b));
    return fakes::await(runtime_, fetch_model_bundles(
                                      runtime_, clock, host_->cdn_base(), models(), list,
                                      [this](double v) { shares_.push_back(v); }, options_));
  }
  Status fetch(const std::vector<HostedBundle>& bundles) { return fetch(bundles, clock_); }
  Status fetch() { return fetch(speech_); }

  fs::path models() const { return dir_.path() / "models"; }
  fs::path destination(const HostedBundle& b, const std::string& path) const {
    return models() / b.install_path / path;
  }
  std::string address(const HostedBundle& b, const std::string& path) const {
    return host_->cdn_base() + "/" + b.folder + "/" + b.prefix + "/" + path;
  }
  // Counts whatever is not a manifest request, so a zero means that the engine never got as far as
  // asking for a model file.
  std::size_t file_requests() const {
    std::size_t n = 0;
    for (const auto& r : host_->service().requests()) n += r.path.ends_with("SHA256SUMS") ? 0 : 1;
    return n;
  }

  testing_support::TempDir dir_;
  Runtime runtime_;
  SystemClock clock_;
  // Two bundles, the first with four files (decoder, encoder, joiner, tokens) and the second with
  // two. The shares in sixths and the request counts below rest on this.
  std::vector<HostedBundle> speech_ = fakes::lock_speech_bundles();
  std::unique_ptr<fakes::ModelHost> host_;
  EngineOptions options_;
  std::vector<double> shares_;
};

// Progress counts files and not bytes: after the third of six the share is 3/6, whatever their
// sizes. No .part file may remain beside a finished one.
TEST_F(Engine, FetchesEveryFileAndReportsEachOne) {
  ASSERT_TRUE(fetch());
  EXPECT_THAT(shares_, ElementsAre(1.0 / 6, 2.0 / 6, 3.0 / 6, 4.0 / 6, 5.0 / 6, 1.0));
  for (const auto& b : speech_) {
    for (const auto& f : b.files) {
      EXPECT_EQ(testing_support::read_all(destination(b, f.path)), f.content) << f.path;
      EXPECT_FALSE(fs::exists(destination(b, f.path).string() + ".part"));
    }
  }
  // No header of our own: every request is a bare GET.
  for (const auto& r : host_->service().requests()) {
    EXPECT_EQ(r.method, "GET");
    // A User-Agent header that is present but empty is accepted as well as none at all.
    EXPECT_FALSE(r.header("User-Agent").has_value() && !r.header("User-Agent")->empty());
  }
}

// The manifests are fetched every time, since the digests to check against come from them. Files
// that pass are skipped but still reported, so the shares reach 1.0 on a rerun too.
TEST_F(Engine, FilesInPlaceAreNotFetchedAgain) {
  ASSERT_TRUE(fetch());
  host_->service().clear_requests();
  shares_.clear();
  ASSERT_TRUE(fetch());
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_EQ(host_->requests_ending("SHA256SUMS"), 2u);
  EXPECT_EQ(shares_.size(), 6u);
}

// What counts is the digest, not that something exists at the path. The stale text fails the
// comparison, and an empty directory in place of tokens.txt cannot be hashed; both are replaced by
// the downloaded file instead of ending the run.
TEST_F(Engine, AWrongOrUnreadableFileInPlaceIsFetchedAgain) {
  const auto& b = speech_[0];
  fs::create_directories(destination(b, "decoder.int8.onnx").parent_path());
  std::ofstream(destination(b, "decoder.int8.onnx")) << "stale";
  fs::create_directories(destination(b, "tokens.txt"));  // cannot be read as a file
  ASSERT_TRUE(fetch());
  EXPECT_EQ(testing_support::read_all(destination(b, "decoder.int8.onnx")), b.files[0].content);
  EXPECT_EQ(testing_support::read_all(destination(b, "tokens.txt")), b.files[3].content);
}

// The added line break would not change what the manifest parses to, so only the digest over the
// raw bytes can catch it. The first bundle's manifest is good, yet none of its files is requested:
// the manifests of all bundles are checked before the first file, and the models directory is not
// even created.
TEST_F(Engine, AManifestThatDiffersFromTheLockFailsBeforeAnyFile) {
  host_->serve_path(speech_[1], "SHA256SUMS", FakeResponse::text(200, "text/plain", speech_[1].manifest() + "\n"));
  auto done = fetch();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "manifest integrity check failed for windows/speaker-diarization: expected " +
                              sha256_hex(speech_[1].manifest()) + ", got " + sha256_hex(speech_[1].manifest() + "\n"));
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_FALSE(fs::exists(models()));
}

// The hosted manifest is unchanged; only the spelling of the pinned digest differs. The empty
// braces stand in for the progress callback, which may be left out.
TEST_F(Engine, APinnedDigestInUpperCaseMatches) {
  auto list = std::vector<model_manager::LockedModelBundle>{locked(speech_[0])};
  std::transform(list[0].manifest_sha256.begin(), list[0].manifest_sha256.end(), list[0].manifest_sha256.begin(),
                 ::toupper);
  auto done =
      fakes::await(runtime_, fetch_model_bundles(runtime_, clock_, host_->cdn_base(), models(), list, {}, options_));
  EXPECT_TRUE(done) << done.error();
}

TEST_F(Engine, ManifestFaults) {
  // Serves the body in place of the manifest and pins the digest of that same body. The integrity
  // check then passes, and the error comes from the step under test.
  auto manifest_error = [&](std::string body, const std::vector<std::string>& files) {
    HostedBundle b = speech_[0];
    host_->serve_path(b, "SHA256SUMS", FakeResponse::text(200, "text/plain", body));
    auto bundle = locked(b);
    bundle.manifest_sha256 = sha256_hex(body);
    bundle.files = files;
    auto done = fakes::await(
        runtime_, fetch_model_bundles(runtime_, clock_, host_->cdn_base(), models(), {bundle}, {}, options_));
    return done ? std::string("ok") : done.error();
  };
  const std::string hex(64, '0');
  // The byte 0xff cannot occur in UTF-8, so the text is refused as a whole, although its first
  // line is sound and names the required file.
  EXPECT_EQ(manifest_error(hex + "  tokens.txt\n\xff\n", {"tokens.txt"}),
            "manifest windows/parakeet-tdt-0.6b-v3 is not UTF-8");
  EXPECT_EQ(manifest_error(hex + "  tokens.txt\n", {"joiner.int8.onnx"}),
            "manifest windows/parakeet-tdt-0.6b-v3: required model file missing from manifest: joiner.int8.onnx");
  EXPECT_EQ(manifest_error(hex + "  tokens.txt\n", {"tokens.txt", "tokens.txt"}),
            "manifest windows/parakeet-tdt-0.6b-v3: duplicate required model file tokens.txt");
  EXPECT_EQ(manifest_error(hex + "  a\n\n" + hex + "  ../../escape\n", {"a"}),
            "manifest windows/parakeet-tdt-0.6b-v3: line 3: unsafe path: ../../escape");
  // An endless answer is cut off before it fills memory, whatever its digest.
  std::string huge;
  while (huge.size() <= (1u << 20)) huge += hex + "  tokens.txt\n";
  EXPECT_EQ(manifest_error(huge, {"tokens.txt"}),
            "read manifest windows/parakeet-tdt-0.6b-v3: the manifest exceeds 1048576 bytes");
  EXPECT_EQ(file_requests(), 0u);

  host_->serve_path(speech_[0], "SHA256SUMS", FakeResponse::text(404, "text/plain", "gone"));
  EXPECT_EQ(fetch().error(), "get manifest windows/parakeet-tdt-0.6b-v3: HTTP 404 Not Found");
}

TEST_F(Engine, AFileThatIsNotThereFailsWithItsAddress) {
  host_->serve_path(speech_[0], "joiner.int8.onnx", FakeResponse::text(404, "text/plain", "no"));
  auto done = fetch();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "get " + address(speech_[0], "joiner.int8.onnx") + ": HTTP 404 Not Found");
  // Decoder and encoder come before the joiner, so 1/6 and 2/6 were reported and the run ended at
  // the third file.
  EXPECT_EQ(shares_.size(), 2u);  // the files before it stay
}

// The answer is a complete 200, so only the digest reveals the fault. Neither the final name nor
// the .part file may survive, or wrong bytes would be left on disk.
TEST_F(Engine, WrongBytesAreDeletedAndNamed) {
  std::string wrong = fakes::model_bytes("other", 4096);
  host_->serve_path(speech_[0], "tokens.txt", FakeResponse::text(200, "text/plain", wrong));
  auto done = fetch();
  ASSERT_FALSE(done);
  fs::path dest = destination(speech_[0], "tokens.txt");
  EXPECT_EQ(done.error(), "integrity check failed for " + dest.string() + ": expected " +
                              sha256_hex(speech_[0].files[3].content) + ", got " + sha256_hex(wrong));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
}

TEST_F(Engine, ACutLeavesThePartFileAndARerunSkipsWhatIsVerified) {
  const auto& b = speech_[0];
  FakeResponse cut = FakeResponse::text(200, "application/octet-stream", b.files[2].content.substr(0, 1000));
  // The header promises the full size while the body stops after 1000 bytes and the connection
  // closes, so the client can tell a cut from a normal end.
  cut.headers.push_back({"Content-Length", std::to_string(b.files[2].content.size())});
  cut.ending = FakeResponse::Ending::kClose;
  host_->serve_path(b, "joiner.int8.onnx", cut);
  auto done = fetch();
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), StartsWith("read " + address(b, "joiner.int8.onnx") + ": "));
  fs::path part = destination(b, "joiner.int8.onnx").string() + ".part";
  // Unlike wrong bytes, a cut keeps what arrived, under the .part name only, so the partial file
  // cannot be taken for a finished one.
  EXPECT_EQ(fs::file_size(part), 1000u);

  // Puts the good joiner back and empties the log, so that the counts below cover the rerun alone.
  // Decoder and encoder were verified the first time: 6 - 2 = 4 files remain.
  host_->serve(b);
  host_->service().clear_requests();
  ASSERT_TRUE(fetch());
  EXPECT_EQ(file_requests(), 4u);  // joiner, tokens and the two speaker files
  EXPECT_EQ(host_->requests_ending("decoder.int8.onnx"), 0u);
  EXPECT_EQ(testing_support::read_all(destination(b, "joiner.int8.onnx")), b.files[2].content);
  EXPECT_FALSE(fs::exists(part));
}

// A file of exactly 2000 bytes passes a cap of 2000 and one of 2001 does not. The models directory
// is emptied in between, so the second fetch does not meet the first file.
TEST_F(Engine, TheSizeCapIsInclusive) {
  auto notes = fakes::lock_notes_bundles(2000);
  host_->serve(notes[0]);
  options_.max_file_bytes = 2000;
  EXPECT_TRUE(fetch(notes));

  auto bigger = fakes::lock_notes_bundles(2001);
  host_->serve(bigger[0]);
  fs::remove_all(models());
  auto done = fetch(bigger);
  ASSERT_FALSE(done);
  fs::path dest = destination(bigger[0], "gemma-3-1b-it-qat-Q4_0.gguf");
  EXPECT_EQ(done.error(), dest.string() + " exceeds the 2000-byte cap");
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
}

TEST_F(Engine, AnEndlessBodyStopsAtTheCap) {
  auto notes = fakes::lock_notes_bundles();
  FakeResponse endless;
  endless.pieces = {std::string(65536, 'x')};
  endless.repeat_pieces = true;
  // The body ends only with the connection and no length is announced, so the cap has to be
  // enforced on the bytes received. 16 pieces of 65536 make exactly 1048576, still allowed; the
  // next byte goes over.
  endless.framing = FakeResponse::Framing::kUntilClose;
  host_->serve_path(notes[0], "SHA256SUMS", FakeResponse::text(200, "text/plain", notes[0].manifest()));
  host_->serve_path(notes[0], "gemma-3-1b-it-qat-Q4_0.gguf", endless);
  options_.max_file_bytes = 1 << 20;
  auto done = fetch(notes);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), HasSubstr(" exceeds the 1048576-byte cap"));
}

TEST_F(Engine, ASilentHostTimesOutOnTheReadLimit) {
  ManualClock manual;
  host_->serve_path(speech_[0], "decoder.int8.onnx", FakeResponse::hang());
  // The fetch blocks its thread until it gives up, so it runs on another one while this thread
  // moves the clock.
  auto running = std::async(std::launch::async, [&] { return fetch(speech_, manual); });
  // Two manifests and then the decoder, the first file: the third request is the one that hangs.
  ASSERT_TRUE(host_->service().wait_for_requests(3));
  // A byte that moves after an advance (the request's own, or the answer's head) arms the
  // watch again from that moment: the clock goes on until the fetch gives up.
  while (running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    // Advances only when something sleeps on the clock, since a jump made earlier would not count
    // towards the stall limit. Each step is the full 60000 ms; the short waits in this loop are
    // real time.
    if (manual.wait_for_sleepers(1, std::chrono::milliseconds(10))) manual.advance(std::chrono::seconds(60));
  }
  auto done = running.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "get " + address(speech_[0], "decoder.int8.onnx") + ": request stalled: no data for 60000 ms");
}

// An empty list is a success, and it reports no share, not even 1.0.
TEST_F(Engine, NoBundlesSendNothing) {
  EXPECT_TRUE(fetch({}));
  EXPECT_TRUE(host_->service().requests().empty());
  EXPECT_TRUE(shares_.empty());
}

TEST(HashFile, HashesInPiecesAndNamesFailures) {
  testing_support::TempDir dir;
  // Three full reads and a last one of 17 bytes, so a hash that dropped the short tail or skipped
  // a piece would differ from the one taken in a single go.
  std::string content(3 * kHashReadBytes + 17, 'q');
  std::ofstream(dir / "f", std::ios::binary) << content;
  EXPECT_EQ(sha256_file_hex(dir / "f").value(), sha256_hex(content));
  EXPECT_THAT(sha256_file_hex(dir / "missing").error(), StartsWith("open " + (dir / "missing").string() + ": "));
  // A directory can be opened for reading on Linux but not read, which is why this failure says
  // read where the missing file says open.
  fs::create_directories(dir / "d");
  EXPECT_THAT(sha256_file_hex(dir / "d").error(), StartsWith("read " + (dir / "d").string() + ": "));
}

}  // namespace
}  // namespace vorn::model_download
