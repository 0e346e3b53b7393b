#include "src/core/page_log.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

struct LineCase {
  const char* name;
  std::string message;
  std::string line;
};

class PageLogLines : public ::testing::TestWithParam<LineCase> {};

// A page's text stays on the one line the program begins for it: nothing in it ends that line or
// starts one that reads as the program's own, and what it says is still readable.
TEST_P(PageLogLines, KeepThePagesTextOnItsOwnLine) {
  const LineCase& c = GetParam();
  EXPECT_EQ(page_log_line("waveform", "error", c.message), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageLogLines,
    ::testing::Values(LineCase{"Plain", "Recorder: system audio missing for 0.40 s at 00:05; silent there",
                               "page waveform error: Recorder: system audio missing for 0.40 s at 00:05; silent there"},
                      LineCase{"Empty", "", "page waveform error: "},
                      LineCase{"ALineOfItsOwn", "done\nquit: the open recording is saved",
                               "page waveform error: done\\nquit: the open recording is saved"},
                      LineCase{"ReturnAndTab", "a\rb\tc", "page waveform error: a\\rb\\tc"},
                      // A backslash of the page's own cannot pass for an escape.
                      LineCase{"Backslash", "a\\nb", "page waveform error: a\\\\nb"},
                      LineCase{"TerminalEscape", "\x1b[2Kgone\x7f", "page waveform error: \\x1b[2Kgone\\x7f"},
                      LineCase{"Nul", std::string("a\0b", 3), "page waveform error: a\\x00b"},
                      LineCase{"UnicodeLineEnds", "a\u2028b\u2029c\u0085d",
                               "page waveform error: a\\u2028b\\u2029c\\u0085d"},
                      LineCase{"OtherCharacters", "09:41 — 7 s “kept” ✓ ünïcode",
                               "page waveform error: 09:41 — 7 s “kept” ✓ ünïcode"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(PageLogLine, KeepsAtMostTheLimitOfALongMessageAndSaysHowMuchWasCut) {
  std::string exact(kPageMessageLimit, 'a');
  EXPECT_EQ(page_log_line("waveform", "warn", exact), "page waveform warn: " + exact);
  std::string longer = exact + "bcd";
  EXPECT_EQ(page_log_line("waveform", "warn", longer), "page waveform warn: " + exact + " [cut: 3 bytes]");
  // Escapes take more room than what they stand for, but the cut counts the page's bytes.
  std::string lines(kPageMessageLimit + 10, '\n');
  std::string escaped;
  for (std::size_t i = 0; i < kPageMessageLimit; ++i) escaped += "\\n";
  EXPECT_EQ(page_log_line("waveform", "info", lines), "page waveform info: " + escaped + " [cut: 10 bytes]");
}

TEST(PageLogLine, CutsALongMessageBeforeACharacterNotInsideIt) {
  // "€" is three bytes: the limit falls after its first.
  std::string message = std::string(kPageMessageLimit - 1, 'a') + "€z";
  EXPECT_EQ(page_log_line("waveform", "info", message),
            "page waveform info: " + std::string(kPageMessageLimit - 1, 'a') + " [cut: 4 bytes]");
  // A line separator cut in two is not kept as its raw first byte either.
  std::string separator = std::string(kPageMessageLimit - 2, 'a') + "\u2028";
  EXPECT_EQ(page_log_line("waveform", "info", separator),
            "page waveform info: " + std::string(kPageMessageLimit - 2, 'a') + " [cut: 3 bytes]");
  // A huge message costs a line of about the limit.
  EXPECT_LT(page_log_line("waveform", "info", std::string(1 << 24, 'x')).size(), kPageMessageLimit + 64);
}

}  // namespace
}  // namespace vorn
