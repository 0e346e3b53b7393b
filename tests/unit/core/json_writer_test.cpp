/*
 * Checks the two writers, compact and pretty, against exact texts, and reads much of what they
 * write back with the strict reader. The tables cover escapes, the form of floating point numbers
 * and bytes that are not UTF-8. In the round trips the expected text is built independently of the
 * writer, so an error shared by writer and reader would still show.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "src/core/json.h"
#include "tests/support/case_name.h"

namespace vorn::json {
namespace {

// Fixes the layout byte by byte: two spaces for each level, empty containers on one line, keys in
// the order they were set and no newline at the end.
TEST(JsonWriter, PrettyFormOfStoredFiles) {
  Value v = Value::object();
  v["id"] = "r1";
  v["participants"] = Value::array();
  v["segments"] = Value::array({Value{{"speaker", 1}, {"start", 12.0}}});
  // Mixes what must be escaped (quote, backslash, newline, control character) with a two-byte
  // UTF-8 character, which must pass through unescaped.
  v["note"] = "caf\xC3\xA9 \"q\" \\ \n\x01";
  v["empty"] = Value::object();
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"id\": \"r1\",\n"
            "  \"participants\": [],\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"speaker\": 1,\n"
            "      \"start\": 12.0\n"
            "    }\n"
            "  ],\n"
            "  \"note\": \"caf\xC3\xA9 \\\"q\\\" \\\\ \\n\\u0001\",\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(to_pretty(Value::array()), "[]");
}

// Every control character leaves escaped, as the reader wants it: the five with a short
// escape as that, the others as \u00XX; space and DEL stay as they are.
TEST(JsonWriter, EscapesEveryControlCharacterAndReadsItBack) {
  const std::map<char, std::string> short_escapes = {
      {'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"}, {'\r', "\\r"}};
  for (int code = 0; code <= 0x7F; ++code) {
    // Leaves the codes 0 to 0x20 and 0x7F: the control characters plus space, the first code that
    // needs no escape.
    if (code > 0x20 && code != 0x7F) continue;
    const char c = static_cast<char>(code);
    SCOPED_TRACE(code);
    std::string written = short_escapes.contains(c) ? short_escapes.at(c)
                          : code < 0x20             ? fmt::format("\\u{:04x}", code)
                                                    : std::string(1, c);
    // The character is put in as a string of length one because a NUL in a literal would end it,
    // and the letters on both sides show whether anything after it was lost.
    EXPECT_EQ(to_compact(Value::array({"a" + std::string(1, c) + "b"})), "[\"a" + written + "b\"]");
    auto back = parse_strict("[\"a" + written + "b\"]");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)[0].get<std::string>(), "a" + std::string(1, c) + "b");
  }
}

struct FloatCase {
  double value;
  std::string text;
};

// Runs each number both ways, written and read back.
class FloatForm : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatForm, ShortestWithFractionOrExponent) {
  EXPECT_EQ(to_compact(Value(GetParam().value)), GetParam().text);
  // And it reads back to the same value.
  auto back = parse_strict(GetParam().text);
  ASSERT_TRUE(back.has_value());
  // Compared exactly, not within a tolerance: the shortest text must still identify the same
  // double.
  EXPECT_EQ(back->get<double>(), GetParam().value);
}

// Pairs stand on both sides of each switch in notation: 1e15 is written out and 1e16 is not,
// 0.00001 is written out and 1e-6 is not. 5e-324 is the smallest positive double.
INSTANTIATE_TEST_SUITE_P(Table, FloatForm,
                         testing::Values(FloatCase{12.0, "12.0"}, FloatCase{0.1, "0.1"}, FloatCase{-2.5, "-2.5"},
                                         FloatCase{1e15, "1000000000000000.0"}, FloatCase{1e16, "1e16"},
                                         FloatCase{1.5e300, "1.5e300"}, FloatCase{0.00001, "0.00001"},
                                         FloatCase{1e-6, "1e-6"}, FloatCase{1.25e-7, "1.25e-7"},
                                         FloatCase{123.456, "123.456"}, FloatCase{0.0, "0.0"},
                                         FloatCase{5e-324, "5e-324"}),
                         testing_tools::CaseName<&FloatCase::text>{});

// JSON has no spelling for NaN.
TEST(JsonWriter, NonFiniteIsNull) { EXPECT_EQ(to_compact(Value(std::nan(""))), "null"); }

TEST(JsonWriter, CompactKeepsInsertionOrder) {
  Value v = Value::object();
  v["z"] = 1;
  v["a"] = Value::array({-1, true, nullptr});
  EXPECT_EQ(to_compact(v), R"({"z":1,"a":[-1,true,null]})");
}

// Text that is not UTF-8 (a path's name is bytes on Linux) leaves as U+FFFD, in values and
// keys alike, so that what is written always reads back.
struct LossyCase {
  std::string name;
  std::string bytes;
  std::string shown;
};
// GoogleTest finds this by overload and prints the name for a parameter, not its invalid bytes.
void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class LossyText : public testing::TestWithParam<LossyCase> {};

TEST_P(LossyText, InvalidBytesAreWrittenAsReplacementCharacters) {
  const auto& [name, bytes, shown] = GetParam();
  Value v = Value::object();
  // One entry tests both places, since keys and values must be repaired alike.
  v[bytes] = bytes;
  std::string quoted = "\"" + shown + "\"";
  EXPECT_EQ(to_compact(v), "{" + quoted + ":" + quoted + "}");
  EXPECT_EQ(to_pretty(v), "{\n  " + quoted + ": " + quoted + "\n}");
  auto back = parse_strict(to_pretty(v));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)[shown], shown);
}

// The number of replacements matters. A sequence cut short, \xe2\x82, becomes one, but the
// overlong pair becomes two and the encoded surrogate three, because none of their bytes can begin
// or continue a valid character there.
INSTANTIATE_TEST_SUITE_P(Table, LossyText,
                         testing::Values(LossyCase{"latin1", "/tmp/r\xe9sum\xff", "/tmp/r\uFFFDsum\uFFFD"},
                                         LossyCase{"stray_byte", "app\xff/vorn", "app\uFFFD/vorn"},
                                         LossyCase{"cut_sequence", "cut \xe2\x82", "cut \uFFFD"},
                                         LossyCase{"overlong", "overlong \xc0\xaf", "overlong \uFFFD\uFFFD"},
                                         LossyCase{"surrogate", "surrogate \xed\xa0\x80",
                                                   "surrogate \uFFFD\uFFFD\uFFFD"},
                                         LossyCase{"valid_stays", "caf\xC3\xA9 stays", "caf\xC3\xA9 stays"}),
                         [](const testing::TestParamInfo<LossyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::json
