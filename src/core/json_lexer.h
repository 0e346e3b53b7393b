#pragma once
// Internal pieces of the strict reader and the writer shared by their .cpp files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/json_reader.h"

namespace vorn::json {

// A number as the reader classifies it: non-negative integers as unsigned, negative ones
// as signed, everything with a fraction or exponent (and -0, and integers out of range) as
// floating point.
struct Reader::Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0.0;
};

namespace lexer {

bool valid_utf8(std::string_view text);
// The non-negative decimal number `text` (JSON syntax already checked); nullopt when it
// is too large for a double. Too small gives 0.
std::optional<double> parse_float(std::string_view text);
// Shortest text that reads back to `value`, always with a fraction or an exponent:
// 12.0, 0.001, 1e-7, 1.5e300 (the form the reader's messages and the files use).
std::string format_float(double value);
// `value` in double quotes with the escapes of a debug print: "a\"b\n".
std::string debug_quoted(std::string_view value);

}  // namespace lexer
}  // namespace vorn::json
