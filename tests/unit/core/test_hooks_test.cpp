/*
 * Checks which URLs count as loopback, and when an environment variable may replace a built-in
 * address. The loopback half is one table run through a single parameterised test. The override
 * half writes to the process environment, which outlives a test, so the fixture clears the
 * variable afterwards. The expected answers depend on test_hooks_enabled(), which lets the same
 * tests pass in both kinds of build.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/core/test_hooks.h"
#include "tests/support/case_name.h"

namespace vorn {
namespace {

struct UrlCase {
  std::string url;
  bool loopback;
};

class Loopback : public testing::TestWithParam<UrlCase> {};

TEST_P(Loopback, OnlyLoopbackHostsCount) { EXPECT_EQ(is_loopback_url(GetParam().url), GetParam().loopback); }

INSTANTIATE_TEST_SUITE_P(Table, Loopback,
                         testing::Values(UrlCase{"http://127.0.0.1:8080/api", true}, UrlCase{"ws://127.9.8.7", true},
                                         UrlCase{"http://localhost:3000", true}, UrlCase{"http://LOCALHOST/", true},
                                         UrlCase{"http://[::1]:9000/x", true},
                                         UrlCase{"http://127.0.0.1.evil.com/", false},
                                         UrlCase{"http://localhost.evil.com/", false},
                                         UrlCase{"http://evil.com@127.0.0.1/", true},
                                         UrlCase{"http://127.0.0.1@evil.com/", false},
                                         UrlCase{"http://128.0.0.1/", false}, UrlCase{"http://[::2]/", false},
                                         UrlCase{"127.0.0.1", false}, UrlCase{"http://127.0.0.256/", false}),
                         testing_tools::CaseName<&UrlCase::url>{});

class Override : public testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so no override reaches the next test.
  void TearDown() override { ::unsetenv("VORN_TEST_API_BASE"); }
};

TEST_F(Override, UnsetKeepsTheDefault) {
  ::unsetenv("VORN_TEST_API_BASE");
  EXPECT_EQ(override_url(kTestApiBase, "https://api.example.com"), "https://api.example.com");
}

TEST_F(Override, HookBuildsHonourSafeOverridesOnly) {
  ::setenv("VORN_TEST_API_BASE", "http://127.0.0.1:4010", 1);
  if (!test_hooks_enabled()) {
    // A release build never looks at the variables.
    EXPECT_EQ(test_hook(kTestApiBase), std::nullopt);
    EXPECT_EQ(override_url(kTestApiBase, "https://api.example.com"), "https://api.example.com");
    return;
  }
  EXPECT_EQ(test_hook(kTestApiBase), "http://127.0.0.1:4010");
  EXPECT_EQ(override_url(kTestApiBase, "https://api.example.com"), "http://127.0.0.1:4010");
  ::setenv("VORN_TEST_API_BASE", "https://staging.example.com", 1);
  EXPECT_EQ(override_url(kTestApiBase, "https://api.example.com"), "https://staging.example.com");
  ::setenv("VORN_TEST_API_BASE", "http://staging.example.com", 1);
  auto refused = override_url(kTestApiBase, "https://api.example.com");
  // Must stop the test on failure, since the error is read next.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "VORN_TEST_API_BASE must be https or point at a loopback address: http://staging.example.com");
}

TEST_F(Override, UnknownNamesAreNeverRead) {
  ::setenv("VORN_TEST_SOMETHING", "x", 1);
  // The variable is set, so an empty answer shows that the name itself was turned down, whatever
  // the build.
  EXPECT_EQ(test_hook("VORN_TEST_SOMETHING"), std::nullopt);
  EXPECT_EQ(test_hook("HOME"), std::nullopt);
  ::unsetenv("VORN_TEST_SOMETHING");
}

}  // namespace
}  // namespace vorn
