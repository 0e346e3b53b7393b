// Number and text forms shared by the strict reader and the writer.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "src/core/json_lexer.h"
#include "src/core/text.h"

namespace vorn::json::lexer {

bool valid_utf8(std::string_view text) { return is_valid_utf8(text); }

// The end of the match is not compared with the end of the text, so the caller has to pass one
// complete number and nothing after it.
std::optional<double> parse_float(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // With the general format from_chars also accepts "inf" without an error, so an infinite result
  // is turned away here.
  if (ec == std::errc()) return std::isinf(value) ? std::nullopt : std::optional<double>(value);
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: too large (an error) or too small (zero). Judge by the decimal magnitude.
  std::size_t e_at = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e_at);
  long exponent = 0;
  if (e_at != std::string_view::npos) {
    std::string_view digits = text.substr(e_at + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // The cap keeps an exponent of very many digits from overflowing a 64-bit long; 1e99999999999
    // is judged as 10^1000000000, which gives the same verdict.
    for (char d : digits) exponent = std::min<long>(exponent * 10 + (d - '0'), 1'000'000'000L);
    if (negative) exponent = -exponent;
  }
  long magnitude = 0;  // position of the first non-zero digit relative to the point
  std::size_t point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::size_t lead = whole.find_first_not_of('0');
  if (lead != std::string_view::npos) {
    // Leading zeros do not count: "0123.4e400" has whole "0123" and lead 1, so the magnitude is 3
    // and the sum 403, too large. For "0.001e-400" the fraction "001" gives first = 2, magnitude
    // -2 and sum -402, which reads as zero.
    magnitude = static_cast<long>(whole.size() - lead);
  } else if (point != std::string_view::npos) {
    std::string_view fraction = mantissa.substr(point + 1);
    std::size_t first = fraction.find_first_not_of('0');
    // A mantissa of zeros only is zero whatever its exponent says.
    if (first == std::string_view::npos) return 0.0;
    magnitude = -static_cast<long>(first);
  }
  // Only values beyond roughly 1e308 or below roughly 1e-324 get here, so the sum lies far from 0
  // and its sign is enough to tell the two apart.
  if (magnitude + exponent > 0) return std::nullopt;
  return 0.0;
}

// Takes the shortest digits that read back as the same double and places the point itself: plain
// notation for 1e-5 up to below 1e16, an exponent outside that. JSON has no infinity or NaN, so
// those become null.
std::string format_float(double value) {
  if (!std::isfinite(value)) return "null";
  // The sign is taken with signbit and set aside, so -0.0 keeps it and comes out as "-0.0".
  std::string sign = std::signbit(value) ? "-" : "";
  value = std::fabs(value);
  if (value == 0) return sign + "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  // value = digits * 10^k, and 10^(kk-1) <= value < 10^kk.
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the scientific form is 1.2345e+03: digits "12345", exp10 3, length 5, so k = -1 and
  // kk = 4, and the point goes after the fourth digit.
  const int k = exp10 - (length - 1);
  const int kk = length + k;
  std::string out = sign;
  // A whole number gets ".0" so that it still reads as a float: 1e15 has k = 15 and kk = 16 and is
  // written out in full, while 1e16 has kk = 17 and becomes "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk = -4 and gets four zeros after the point; 0.000001 has kk = -5 and falls
    // through to "1e-6".
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

namespace {

// Characters a debug print shows as \u{..}: controls and a few invisible ones.
bool shown_as_escape(uint32_t cp) {
  // Tab, line feed, carriage return and NUL are in the first range too, but debug_quoted gives
  // them their short escapes before it asks here.
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF);
}

}  // namespace

// Decodes one character at a time and expects UTF-8: the bytes are not validated. Printable
// characters are copied as their original bytes, not re-encoded.
std::string debug_quoted(std::string_view value) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < value.size()) {
    auto c = static_cast<unsigned char>(value[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    // A character cut off by the end of the text is read only as far as its bytes go, so value[i +
    // k] stays in range.
    len = std::min(len, value.size() - i);
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(value[i + k]) & 0x3F);
    switch (cp) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (shown_as_escape(cp))
          out += fmt::format("\\u{{{:x}}}", cp);
        else
          out.append(value.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

}  // namespace vorn::json::lexer
