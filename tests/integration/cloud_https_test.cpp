// The test hooks end to end: the API base and an extra CA from the environment, against an
// https fake with a certificate made for the test.
#include <unistd.h>

#include <fstream>

#include "src/cloud/api_request.h"
#include "src/cloud/desktop_config.h"
#include "src/core/test_hooks.h"
#include "tests/fakes/test_pki.h"
#include "tests/integration/cloud_fixture.h"

namespace vorn::cloud {
namespace {

// An https fake answers /me, while default_cloud_options takes the base addresses and the extra CA
// from environment variables. The test sends the same request twice, first with the CA file named
// and then without it, rebuilding the service each time because options are read when that
// function is called. The last test needs no server: it checks the desktop values that a service
// with default options gives.
class HttpsHookTest : public CloudTest {
 protected:
  // The base SetUp is not called, since its fake would speak plain http. The service therefore
  // stays null until the test calls rebuild, also when the test is skipped, and the base TearDown
  // allows for that.
  void SetUp() override {
    if (!test_hooks_enabled()) GTEST_SKIP() << "built without test hooks";
    auto pki = fakes::make_test_pki();
    ASSERT_TRUE(pki) << pki.error();
    ca_file = folder.path() / "test-ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(ca_file) << pki->ca_certificate_pem;
    FakeService::Options options;
    options.tls = pki->server;
    auto started = FakeService::start(options);
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
    fake->on("GET", "/me", FakeResponse::json(200, R"({"secure":true})"));
    ::setenv("VORN_TEST_API_BASE", fake->base_url().c_str(), 1);
    ::setenv("VORN_TEST_WEB_APP_BASE", "http://127.0.0.1:5173", 1);
  }
  // The environment belongs to the whole process, so variables left set would reach later tests.
  void TearDown() override {
    ::unsetenv("VORN_TEST_API_BASE");
    ::unsetenv("VORN_TEST_WEB_APP_BASE");
    ::unsetenv("VORN_TEST_CA_FILE");
    CloudTest::TearDown();
  }
  std::filesystem::path ca_file;
};

TEST_F(HttpsHookTest, ATrustedTestCaPassesAndAnUntrustedCertificateIsRefused) {
  ::setenv("VORN_TEST_CA_FILE", ca_file.c_str(), 1);
  auto options = default_cloud_options();
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->api_base, fake->base_url());
  rebuild(*options);
  auto trusted = run(api_request(*service, ApiRequestArgs{"GET", "/me", std::nullopt}));
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(json::to_compact(to_json(*trusted)), R"({"status":200,"data":{"secure":true}})");
  EXPECT_EQ(json::to_compact(to_json(get_desktop_config(*service))),
            R"({"pusherKey":"5f2b9c0e7a4d1e83b6c2","pusherCluster":"us2","webAppBaseUrl":"http://127.0.0.1:5173"})");

  ::unsetenv("VORN_TEST_CA_FILE");
  auto untrusting = default_cloud_options();
  ASSERT_TRUE(untrusting);
  rebuild(*untrusting);
  auto refused = run(api_request(*service, ApiRequestArgs{"GET", "/me", std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("SSL certificate problem"), std::string::npos) << refused.error();
  // Only the first request was recorded: the failed certificate check stopped the second before
  // any HTTP was sent.
  EXPECT_EQ(fake->requests().size(), 1u);
}

TEST(DesktopConfig, BuiltInValuesInTheirOrder) {
  ManualClock clock;
  TempFolder folder;
  StoreRegistry stores(folder.path());
  CloudService service(CloudOptions(), stores, clock);
  auto first = json::to_compact(to_json(get_desktop_config(service)));
  EXPECT_EQ(first,
            R"({"pusherKey":"5f2b9c0e7a4d1e83b6c2","pusherCluster":"us2","webAppBaseUrl":"https://app.morva.app"})");
  // Asking twice has to give the same text, including the order of the keys.
  EXPECT_EQ(json::to_compact(to_json(get_desktop_config(service))), first);
  EXPECT_EQ(std::string(kPusherKey).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(kPusherKey.size(), 20u);
}

}  // namespace
}  // namespace vorn::cloud
