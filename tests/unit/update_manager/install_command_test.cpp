// update_install_and_relaunch against the release host, with packages signed by the real
// minisign tool; the last step (the installer) is recorded instead of replacing the process.
#include <gtest/gtest.h>

#include "src/update_manager/check.h"
#include "src/update_manager/update_commands.h"
#include "tests/unit/update_manager/update_fixture.h"

namespace vorn::update_manager {
namespace {

// Runs update_install_and_relaunch end to end against a published release, with an install step
// that records version and package bytes instead of installing. The fixture tests build a Release,
// change it where the case needs it, publish it and then run the command. They judge it by the
// returned Status, by the events kept in timeline_ and by what reached installed_. A special
// answer for the package is set with serve_package after publish, so that the release itself stays
// valid. The last test checks parse_content_length on its own.
class InstallCommandTest : public testing::UpdateFixture {
 protected:
  // What reached the installer.
  struct Installed {
    std::string version;
    std::string package;
  };

  // The lambda and the local step may refer to this call's frame because run hands back the
  // finished Status, not a pending one.
  Status install() {
    InstallStep step = [this](const UpdateRecord& record, const std::string& package) -> Status {
      installed_.push_back({record.version, package});
      return ok();
    };
    return run(update_install_and_relaunch(*app_, step));
  }

  // Gives one pair per progress event, in the order sent. The total stays a JSON value because it
  // is null when the length is unknown.
  std::vector<std::pair<uint64_t, json::Value>> progress() const {
    std::vector<std::pair<uint64_t, json::Value>> out;
    for (const auto& p : timeline_.payloads_named("update://download-progress")) {
      // rfind with start position 0 can match only at the very beginning, so this is a prefix
      // test: "downloaded" must be the first key of the compact text.
      EXPECT_EQ(json::to_compact(p).rfind("{\"downloaded\":", 0), 0u) << "key order";
      out.emplace_back(p["downloaded"].get<uint64_t>(), p["total"]);
    }
    return out;
  }

  std::vector<Installed> installed_;
};

TEST_F(InstallCommandTest, DownloadsVerifiesAndInstallsWithProgress) {
  std::string package(300'000, 'x');
  for (bool content_length : {true, false}) {
    SCOPED_TRACE(content_length ? "with Content-Length" : "without Content-Length");
    // Both rounds use the same fixture object. Without clearing, the second round would find two
    // installs and would see its progress counts start again after the first round's 300,000.
    timeline_.clear();
    installed_.clear();
    fakes::Release r = release("0.19.0", package);
    r.content_length = content_length;
    r.pieces = 3;
    host_->publish(r);

    ASSERT_TRUE(install());
    ASSERT_EQ(installed_.size(), 1u);
    EXPECT_EQ(installed_[0].version, "0.19.0");
    // Compared as a bool, so a mismatch does not print two strings of 300,000 characters.
    EXPECT_TRUE(installed_[0].package == package) << "the verified bytes reach the installer";
    auto seen = progress();
    ASSERT_FALSE(seen.empty());
    uint64_t last = 0;
    for (const auto& [downloaded, total] : seen) {
      // The events carry running totals, not piece sizes. As last starts at 0, this also rules out
      // an event for zero bytes and a repeated count.
      EXPECT_GT(downloaded, last);
      last = downloaded;
      // Without a Content-Length the total must be JSON null, not 0 or the count so far.
      EXPECT_EQ(total, content_length ? json::Value(package.size()) : json::Value(nullptr));
    }
    EXPECT_EQ(last, package.size());
    EXPECT_TRUE(timeline_.payloads_named("update://error").empty());
    auto requests = host_->service().requests();
    ASSERT_FALSE(requests.empty());
    // The package is fetched after the update check, so its request is the last one recorded.
    const auto& download = requests.back();
    EXPECT_EQ(download.header("Accept"), "application/octet-stream");
    EXPECT_EQ(download.header("User-Agent"), "vorn-updater/0.18.2");
    EXPECT_FALSE(download.header("Authorization"));
    host_->service().clear_requests();
  }
}

TEST_F(InstallCommandTest, AcceptsTheLegacySignatureForm) {
  fakes::Release r = release("0.19.0", "legacy signed");
  // The second argument asks for the legacy form. The signature must be replaced before publish
  // hands the release to the host.
  auto legacy = keys_->sign(r.package, true);
  ASSERT_TRUE(legacy);
  r.signature = *legacy;
  host_->publish(r);
  ASSERT_TRUE(install());
  EXPECT_EQ(installed_.size(), 1u);
}

TEST_F(InstallCommandTest, EveryFailureIsSentAndReturnedAndNothingIsInstalled) {
  auto other = fakes::MinisignKeys::generate(dir_ / "other-keys");
  ASSERT_TRUE(other) << other.error();
  auto wrong_key = other->sign("package bytes");
  ASSERT_TRUE(wrong_key);

  struct Case {
    const char* name;
    std::function<void(fakes::Release&)> prepare;
    std::string error;  // "" : only that some error is reported
  };
  // Each prepare starts from a good 0.19.0 release and spoils one thing. 0.18.2 is the running
  // version, as the User-Agent above shows, so it is not newer. Flipping one bit of the first
  // package byte leaves the signature in place but makes it belong to other content.
  const Case cases[] = {
      {"nothing newer", [](fakes::Release& r) { r.version = "0.18.2"; }, "No update available"},
      {"tampered package", [](fakes::Release& r) { r.package[0] ^= 1; }, "signature does not match the update package"},
      {"signed by another key", [&](fakes::Release& r) { r.signature = *wrong_key; }, "signature was made by key"},
      {"undecodable signature", [](fakes::Release& r) { r.signature = "%%%"; }, "invalid signature: not Base64 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timeline_.clear();
    fakes::Release r = release("0.19.0");
    c.prepare(r);
    host_->publish(r);
    Status result = install();
    ASSERT_FALSE(result);
    // Only the start of the message is compared, since the key ids in "signature was made by key"
    // differ with the keys generated for each run.
    EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
    // Exactly one error event is expected, and its message is the same text the caller gets back.
    EXPECT_EQ(timeline_.payloads_named("update://error"), (std::vector<host::Json>{{{"message", result.error()}}}));
    EXPECT_EQ(timeline_.entries().back(), "update://error") << "progress comes before the error";
    // installed_ is not cleared between cases, so an install in an earlier case would show here as
    // well.
    EXPECT_TRUE(installed_.empty());
  }
}

TEST_F(InstallCommandTest, APackageThatIsNotThereGivesTheStatusText) {
  fakes::Release r = release("0.19.0");
  host_->publish(r);
  // Replaces only the answer for the package: the update is still found, and the failure comes
  // from the download. No progress may be reported for the body of an error answer.
  host_->serve_package(r, fakes::FakeResponse::json(404, "{}"));
  Status result = install();
  EXPECT_EQ(result.error(), "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(timeline_.payloads_named("update://download-progress").empty());
}

TEST_F(InstallCommandTest, RefusesAPackageAboveTheSizeLimitBeforeReadingIt) {
  fakes::Release r = release("0.19.0");
  host_->publish(r);
  fakes::FakeResponse huge;
  // The header claims one byte more than the limit while the body holds a single byte, so the
  // refusal can come only from the announced length.
  huge.headers = {{"Content-Length", std::to_string(kMaxPackageBytes + 1)}};
  huge.body = "x";
  huge.ending = fakes::FakeResponse::Ending::kClose;
  host_->serve_package(r, huge);
  Status result = install();
  EXPECT_EQ(result.error(), "the update package (" + std::to_string(kMaxPackageBytes + 1) +
                                " bytes) is larger than the limit of " + std::to_string(kMaxPackageBytes) + " bytes");
  EXPECT_TRUE(installed_.empty());
}

// A transfer that stops moving is cut after the stall limit of the injected clock.
TEST_F(InstallCommandTest, CutsADownloadThatStopsMoving) {
  fakes::Release r = release("0.19.0", std::string(100'000, 's'));
  host_->publish(r);
  fakes::FakeResponse stuck;
  stuck.headers = {{"Content-Length", std::to_string(r.package.size())}};
  // 1,000 of the announced 100,000 bytes arrive, then the connection stays open without sending
  // more.
  stuck.pieces = {r.package.substr(0, 1000)};
  stuck.ending = fakes::FakeResponse::Ending::kHang;
  host_->serve_package(r, stuck);
  InstallStep step = [this](const UpdateRecord& record, const std::string& package) -> Status {
    installed_.push_back({record.version, package});
    return ok();
  };
  // Started without waiting, unlike install(), because the test has to advance the clock while the
  // download is still running.
  auto done =
      boost::asio::co_spawn(runtime_->executor(), update_install_and_relaunch(*app_, step), boost::asio::use_future);
  // The order matters: first the sent bytes have arrived, then the command sleeps on the clock,
  // then time moves. Advancing before the sleeper is registered would let its wait start from the
  // later time, and it would not expire.
  ASSERT_TRUE(pump_until([&] { return !timeline_.payloads_named("update://download-progress").empty(); }));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // 61 s is just past the stall limit of 60,000 ms.
  clock_->advance(std::chrono::seconds(61));
  // A wait of zero seconds only asks whether the future is ready, so the pumping is not blocked by
  // it.
  ASSERT_TRUE(pump_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  Status result = done.get();
  EXPECT_EQ(result.error(), "request stalled: no data for 60000 ms");
  EXPECT_EQ(timeline_.payloads_named("update://error").size(), 1u);
  EXPECT_TRUE(installed_.empty());
}

TEST_F(InstallCommandTest, LeavesTheUpdateStateAsItWas) {
  auto manager = start_manager();
  // Fills the state with recognisable values, so that a cleared skip or a replaced known version
  // would show in the comparison.
  manager->with_state([](UpdateState& s) {
    s.skipped_version = "0.19.0";
    s.latest_known = KnownUpdate{"0.19.0", "", true};
  });
  UpdateState before = manager->snapshot();
  // 0.20.0 is newer than the skipped 0.19.0, and its package is then tampered with. The failed
  // install must neither drop the skip nor record 0.20.0.
  fakes::Release r = release("0.20.0");
  r.package[0] ^= 1;
  host_->publish(r);
  EXPECT_FALSE(install());
  EXPECT_EQ(manager->snapshot(), before);
}

TEST(ContentLength, ReadsOnlyPlainUnsignedDecimals) {
  EXPECT_EQ(parse_content_length("123"), 123u);
  // One leading plus sign is accepted; a plus without digits is not.
  EXPECT_EQ(parse_content_length("+7"), 7u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  // The whole text must be a number: "12a" gives nothing rather than 12. 18446744073709551616 is
  // one above UINT64_MAX and must be refused, not wrapped to 0.
  for (const char* bad : {"", "+", "-1", "1 2", "0x10", "18446744073709551616", "12a"})
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vorn::update_manager
