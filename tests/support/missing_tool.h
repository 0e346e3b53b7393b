#pragma once
// A test that cannot run because a tool of the machine is missing (sox, lame, a PulseAudio
// daemon, an X display): it skips and says why, unless the run requires every tool
// (VORN_TEST_REQUIRE_TOOLS set to anything but "" or "0", which scripts/test does on CI),
// where a missing tool is an install fault and the test fails. Skips that belong to a
// build variant (no test hooks, no built front end) use GTEST_SKIP() directly.
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace vorn::testing_tools {

inline bool tools_required() {
  const char* value = std::getenv("VORN_TEST_REQUIRE_TOOLS");
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

}  // namespace vorn::testing_tools

// In a test body or SetUp, like GTEST_SKIP(): VORN_SKIP_FOR_MISSING_TOOL("sox is needed").
#define VORN_SKIP_FOR_MISSING_TOOL(why)                                                    \
  do {                                                                                     \
    if (::vorn::testing_tools::tools_required())                                           \
      GTEST_FAIL() << (why) << " (this run requires every tool: VORN_TEST_REQUIRE_TOOLS)"; \
    else                                                                                   \
      GTEST_SKIP() << (why);                                                               \
  } while (0)
