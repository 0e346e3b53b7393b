/*
 * Checks how the cloud service keeps its session token on disk, how a request method is put into
 * upper case, and which options it starts with. The token tests run the service on a store inside
 * a temporary folder and look at session.json from both sides: through the service's own calls,
 * and directly for contents and modes. The option tests work through environment variables, which
 * belong to the whole process, so each sets or clears the ones it depends on before asking for the
 * options.
 */
#include "src/cloud/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "src/core/settings_store.h"
#include "tests/unit/cloud/cloud_test_support.h"

namespace vorn::cloud {
namespace {

class SessionStoreTest : public ::testing::Test {
 protected:
  // Declared before the members that use it: the stores take their path from it, and being
  // destroyed last it removes the folder after the service and stores are gone.
  TempFolder folder;
  StoreRegistry stores{folder.path() / "app"};
  ManualClock clock;
  CloudService service{CloudOptions(), stores, clock};
  std::filesystem::path session_file() const { return folder.path() / "app" / "session.json"; }
  void write_session(const std::string& text) {
    // A test may write the file before the service has stored anything, and ofstream does not
    // create missing folders.
    std::filesystem::create_directories(session_file().parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the service reads it.
    std::ofstream(session_file()) << text;
  }
};

TEST_F(SessionStoreTest, NoFileMeansNoTokenAndClearingWritesAPrivateFileWithoutTheKey) {
  EXPECT_FALSE(service.load_session_token());
  // Clearing succeeds with nothing stored, and it still creates the file and its folder, whose
  // modes are checked below.
  ASSERT_TRUE(service.clear_session_token());
  ASSERT_TRUE(std::filesystem::exists(session_file()));
  EXPECT_EQ(read_file(session_file()).find("session_token"), std::string::npos);
  EXPECT_EQ(mode_of(session_file()), 0600);
  EXPECT_EQ(mode_of(session_file().parent_path()), 0700);
}

TEST_F(SessionStoreTest, StoredTokenIsReadBackAndSavedPrivately) {
  ASSERT_TRUE(service.store_session_token("tok-1"));
  EXPECT_EQ(service.load_session_token(), "tok-1");
  EXPECT_EQ(mode_of(session_file()), 0600);
  EXPECT_NE(read_file(session_file()).find("\"tok-1\""), std::string::npos);
  ASSERT_TRUE(service.store_session_token("tok-2"));
  EXPECT_EQ(service.load_session_token(), "tok-2");
  ASSERT_TRUE(service.clear_session_token());
  EXPECT_FALSE(service.load_session_token());
  // Looks for a temporary file left next to session.json after two saves and a clear.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "app" / "session.tmp"));
}

struct StoredCase {
  const char* name;
  const char* file;
  std::optional<std::string> token;
};

// Takes the folder, stores and service from SessionStoreTest and adds only the parameter, so each
// row starts with a fresh folder.
class SessionValues : public SessionStoreTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(SessionValues, OnlyAStringIsAToken) {
  write_session(GetParam().file);
  EXPECT_EQ(service.load_session_token(), GetParam().token);
}

// An empty string counts as a token and comes back as "". A value of another type, null or a
// missing key all read as no token, without an error.
INSTANTIATE_TEST_SUITE_P(Cases, SessionValues,
                         ::testing::Values(StoredCase{"string", R"({"session_token":"abc"})", "abc"},
                                           StoredCase{"empty", R"({"session_token":""})", ""},
                                           StoredCase{"number", R"({"session_token":5})", std::nullopt},
                                           StoredCase{"object", R"({"session_token":{"a":1}})", std::nullopt},
                                           StoredCase{"null", R"({"session_token":null})", std::nullopt},
                                           StoredCase{"absent", R"({"other":"x"})", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MethodCase {
  const char* input;
  // No value means that the upper-cased method still holds a character outside ASCII.
  std::optional<std::string> upper;
};

class MethodUpperCase : public ::testing::TestWithParam<MethodCase> {};

TEST_P(MethodUpperCase, FoldsLikeFullUnicodeUpperCasing) {
  EXPECT_EQ(upper_case_method(GetParam().input), GetParam().upper);
}

// Casing can change the length: "po" and the st ligature are three characters and become the four
// of "POST". White space is not trimmed, so " get" keeps its space.
INSTANTIATE_TEST_SUITE_P(Cases, MethodUpperCase,
                         ::testing::Values(MethodCase{"get", "GET"}, MethodCase{"Get", "GET"},
                                           MethodCase{"pAtCh", "PATCH"}, MethodCase{" get", " GET"},
                                           MethodCase{"po\xC5\xBFt", "POST"},       // long s
                                           MethodCase{"po\xEF\xAC\x86", "POST"},    // st ligature
                                           MethodCase{"g\xC3\xA9t", std::nullopt},  // é stays non-ASCII
                                           MethodCase{"\xEF\xBD\x87\xEF\xBD\x85\xEF\xBD\x94", std::nullopt}));

TEST(CloudOptions, BuiltInConstantsWithoutOverrides) {
  ::unsetenv("VORN_TEST_API_BASE");
  ::unsetenv("VORN_TEST_WEB_APP_BASE");
  ::unsetenv("VORN_TEST_CA_FILE");
  auto options = default_cloud_options();
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->api_base, kDefaultApiBase);
  EXPECT_EQ(options->web_app_base, kDefaultWebAppBase);
  EXPECT_EQ(options->client.user_agent, "MorvaDesktop/0.2.1");
  EXPECT_FALSE(options->client.extra_ca_file);
  EXPECT_EQ(options->client.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(options->audio_deadline, std::chrono::seconds(60));
  EXPECT_EQ(options->sign_in_wait, std::chrono::seconds(300));
  EXPECT_EQ(options->callback_connection_limit, std::chrono::seconds(2));
  // 1 GiB, that is 1024 * 1024 * 1024 bytes.
  EXPECT_EQ(options->audio_size_limit, 1073741824u);
}

TEST(CloudOptions, TestHooksOverrideAddressesAndRefuseRemotePlainHttp) {
  // Skips before the variables are set, so a build without the hooks leaves the environment as it
  // was.
  if (!test_hooks_enabled()) GTEST_SKIP() << "built without test hooks";
  ::setenv("VORN_TEST_API_BASE", "http://127.0.0.1:8123", 1);
  ::setenv("VORN_TEST_CA_FILE", "/tmp/ca.pem", 1);
  auto options = default_cloud_options();
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->api_base, "http://127.0.0.1:8123");
  EXPECT_EQ(options->client.extra_ca_file, "/tmp/ca.pem");
  EXPECT_TRUE(options->client.allow_loopback_http);
  ::setenv("VORN_TEST_API_BASE", "http://example.com", 1);
  // Plain http is accepted for the loopback address above but not for example.com, and then no
  // options are returned at all.
  EXPECT_FALSE(default_cloud_options());
  ::unsetenv("VORN_TEST_API_BASE");
  ::unsetenv("VORN_TEST_CA_FILE");
}

}  // namespace
}  // namespace vorn::cloud
