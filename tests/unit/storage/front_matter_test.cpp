/*
 * Checks how front matter values are written and read back. escape_quoted makes the text between
 * double quotes, read_double_quoted undoes it and tells how far the value reached, and
 * front_value_end and front_scalar find and read a value at an offset in a block.
 */
#include "src/storage/front_matter.h"

#include <gtest/gtest.h>

namespace vorn::storage {
namespace {

struct EscapeCase {
  std::string text;
  std::string written;
};

// What goes between the quotes: what YAML cannot hold raw as an escape, the rest as it was.
TEST(FrontMatter, EscapesWhatYamlCannotHoldRaw) {
  // Escapes go by code point, not by byte: U+0085 is two bytes in UTF-8 but becomes \x85. The text
  // with a NUL needs an explicit length.
  const std::vector<EscapeCase> cases = {
      {"Weekly sync", "Weekly sync"},
      {"a \"b\" \\ c", "a \\\"b\\\" \\\\ c"},
      {"caf\u00e9 \U0001F680 ---", "caf\u00e9 \U0001F680 ---"},
      {"a\nb", "a\\nb"},
      {"a\tb", "a\\tb"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
      {"a\u0085b\u009fc", "a\\x85b\\x9Fc"},
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"\uFFFE\uFFFF\uFFFD", "\\uFFFE\\uFFFF\uFFFD"},
      {"\xff\xfe", "\xff\xfe"},  // not UTF-8: left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(escape_quoted(c.text), c.written) << c.text;
}

TEST(FrontMatter, ReadsBackWhatItWrites) {
  for (std::string text : {std::string("a\nb\t\"c\"\\"), std::string("x\0y", 3), std::string("\u0085\u2028\u2029"),
                           std::string("\x01\x7f"), std::string("")}) {
    std::string quoted = "\"" + escape_quoted(text) + "\" tail";
    auto read = read_double_quoted(quoted);
    ASSERT_TRUE(read) << quoted;
    EXPECT_EQ(read->value, text);
    // The length counts both quotes but not the 5 characters of " tail"; for the empty text it is
    // 2.
    EXPECT_EQ(read->length, quoted.size() - 5);
  }
}

// Raw line breaks inside quotes fold as YAML folds them; an older writer left such values.
TEST(FrontMatter, FoldsRawLineBreaksAsYamlDoes) {
  EXPECT_EQ(read_double_quoted("\"line one\nline two\"")->value, "line one line two");
  EXPECT_EQ(read_double_quoted("\"a  \n   b\"")->value, "a b");
  // The first break of a run is folded away and each further one stays, so three breaks give two.
  EXPECT_EQ(read_double_quoted("\"a\n\n\nb\"")->value, "a\n\nb");
  EXPECT_EQ(read_double_quoted("\"a\\\n  b\"")->value, "ab");
  EXPECT_EQ(read_double_quoted("\"\\N\\L\\P\\_\\e\\0\\/\"")->value,
            "\u0085\u2028\u2029\u00a0\x1b" + std::string(1, '\0') + "/");
  EXPECT_FALSE(read_double_quoted("\"never closed"));
  EXPECT_FALSE(read_double_quoted("\"\\q\""));
  EXPECT_FALSE(read_double_quoted("\"\\xZZ\""));
}

TEST(FrontMatter, AValueEndsAtItsClosingQuoteOverItsLines) {
  std::string block = "title: \"one\ntwo\" rest\ndate: x";
  EXPECT_EQ(front_value_end(block, 7), block.find(" rest"));
  EXPECT_EQ(front_scalar(block, 7), "one two");
  std::string single = "title: 'it''s'\nx: y";
  EXPECT_EQ(front_value_end(single, 7), single.find('\n'));
  EXPECT_EQ(front_scalar(single, 7), "it's");
  std::string plain = "vorn_id:  abc  \nx: y";
  EXPECT_EQ(front_scalar(plain, 10), "abc");
  std::string open = "title: \"open\nx: y";
  // Without a closing quote the value ends with its line, so the next key is not swallowed.
  EXPECT_EQ(front_value_end(open, 7), open.find('\n'));
}

}  // namespace
}  // namespace vorn::storage
