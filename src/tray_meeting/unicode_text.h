#pragma once
// Texts of the meetings features counted and cut in Unicode scalar values, with the
// Unicode White_Space property. Pure functions; thread-safe.
#include <string>
#include <string_view>

namespace vorn::tray_meeting {

// The scalar values of UTF-8 text; an invalid sequence becomes U+FFFD.
std::u32string to_scalars(std::string_view utf8);
std::string to_utf8(std::u32string_view scalars);

// The White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Without white space at both ends.
std::u32string trim_white_space(std::u32string_view text);
std::string trim_white_space(std::string_view utf8);

}  // namespace vorn::tray_meeting
