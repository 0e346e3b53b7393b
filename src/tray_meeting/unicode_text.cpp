/*
 * Converts between UTF-8 and strings of scalar values so that trimming works on whole characters,
 * not bytes. The UTF-8 trim decodes, trims and encodes again, so an invalid byte inside the text
 * comes back as U+FFFD.
 */
#include "src/tray_meeting/unicode_text.h"

#include <cstdint>

#include "src/core/text.h"

namespace vorn::tray_meeting {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::u32string to_scalars(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const Utf8Sequence sequence = decode_utf8(utf8, i);
    out += sequence.valid ? sequence.value : kReplacement;
    // An invalid sequence moves on by one byte only, which keeps the loop advancing and lets valid
    // text right after it still be read.
    i += sequence.valid ? sequence.length : 1;
  }
  return out;
}

std::string to_utf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then 6, then 6.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool is_white_space(char32_t c) { return is_unicode_whitespace(c); }

std::u32string trim_white_space(std::u32string_view text) {
  // For text that is all white space `begin` meets `end`, and the result is empty.
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  return std::u32string(text.substr(begin, end - begin));
}

std::string trim_white_space(std::string_view utf8) { return to_utf8(trim_white_space(to_scalars(utf8))); }

}  // namespace vorn::tray_meeting
