#pragma once
// The quoted values of the front matter that the note and "transcript.md" open with: written
// as YAML double-quoted scalars that every YAML parser reads back to the same text, and read
// back the same way here.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::storage {

// The text between the double quotes of a value. Backslashes are doubled and double quotes
// get a backslash; line feed, tab and carriage return become \n, \t and \r; every other
// character that a YAML parser refuses raw or reads as a line break (C0 controls, DEL, the
// C1 controls with U+0085, U+2028, U+2029, U+FFFE, U+FFFF) becomes \xNN or \uNNNN. Any
// other text, a title without such characters for one, is written exactly as it was before
// these escapes existed. Bytes that are not UTF-8 stay as they are.
std::string escape_quoted(std::string_view text);

// A YAML double-quoted scalar at the start of `text` (text[0] is the opening quote): its
// value with the escapes read back and raw line breaks folded as YAML folds them, and its
// length up to and including the closing quote. Absent without a closing quote or with an
// escape YAML does not know.
struct QuotedScalar {
  std::string value;
  std::size_t length = 0;
};
std::optional<QuotedScalar> read_double_quoted(std::string_view text);

// Where the value that starts at `at` in a front block ends (one past its last byte): a
// double-quoted or single-quoted scalar at its closing quote (over as many lines as it
// takes), any other value at the end of its line. A quote that never closes ends at the
// end of its line.
std::size_t front_value_end(std::string_view block, std::size_t at);

// The value that starts at `at` in a front block (after its key, its colon and the blanks),
// read back: a double-quoted value with its escapes, a single-quoted one with '' read as ',
// any other up to the end of its line, trimmed of white space.
std::string front_scalar(std::string_view block, std::size_t at);

}  // namespace vorn::storage
