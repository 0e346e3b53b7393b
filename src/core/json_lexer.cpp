// Low-level part of the strict reader: positions, white space, literals, strings, numbers
// and skipping. The order of checks decides which fault a text gets and the place it is
// reported at; both are what users and stored files see, so neither may change.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "src/core/json_lexer.h"
#include "src/core/json_reader.h"

namespace vorn::json {

// Walks JSON text byte by byte behind one shared cursor, index_, and returns each failure as a
// ReadError value. The routines look at the next byte with peek or skip_white_space and then take
// it or report it; peek_error counts that unread byte in the place it gives. parse_string_body and
// parse_number build values, while skip and the ignore_ routines only check the form of a value
// and step over it, with fewer checks. String bodies are entered after the opening quote, and
// numbers after any minus sign. An error from custom has no place until fix_position gives it one.
std::string ReadError::text() const {
  if (!placed || !report_position) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Reader::Reader(std::string_view text, Positions positions) : text_(text), positions_(positions) {}

// The result is an int so that -1 can mean the end of the text. The cast keeps bytes from 0x80 up
// positive, and a zero byte counts as an ordinary character.
int Reader::peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }

int Reader::next_char() {
  int c = peek();
  // At the end the cursor stays put, so further calls give -1 again and index_ does not pass the
  // text's size.
  if (c >= 0) ++index_;
  return c;
}

// Returns the next byte that is not white space without consuming it, or -1 at the end.
int Reader::skip_white_space() {
  for (;;) {
    int c = peek();
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
}

ReadError Reader::error_at(std::string message, std::size_t index) const {
  // Line is 1 + the line feeds before the line's start; column the bytes of the line
  // before `index` (so it is the 1-based column of the last byte consumed).
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return ReadError{std::move(message), true, reports_positions(), line, index - start_of_line};
}

ReadError Reader::peek_error(std::string message) const {
  // At the end of the text there is no unread byte to count, so the place stays on the last byte.
  return error_at(std::move(message), std::min(text_.size(), index_ + 1));
}

ReadError Reader::fix_position(ReadError error) const {
  // A place that is already set wins, so passing an error through here again does not move it.
  if (error.placed) return error;
  return this->error(std::move(error.message));
}

ReadError Reader::custom(std::string message) const {
  return ReadError{std::move(message), false, reports_positions(), 0, 0};
}

// The caller has consumed the first letter, so `null` arrives as "ull". What follows the word is
// not looked at: for `nullx` the fault shows up in the caller's next check.
ReadStatus Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next_char();
    if (c < 0) return std::unexpected(error("EOF while parsing a value"));
    if (c != static_cast<unsigned char>(expected)) return std::unexpected(error("expected ident"));
  }
  return {};
}

ReadStatus Reader::end() {
  if (skip_white_space() >= 0) return std::unexpected(peek_error("trailing characters"));
  return {};
}

ReadStatus Reader::enter() {
  // The count goes down before the test, so a remaining depth of n admits n - 1 further levels.
  if (--remaining_depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
  return {};
}

// ---- Strings ----

namespace {

// Bytes from 0x80 up are not stops, so multi-byte characters stay within a plain run.
bool is_string_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; unicode_escape sorts those out
// first. 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

ReadStatus Reader::parse_string_body(std::string& out) {
  out.clear();
  // `start` marks the first byte not yet copied. Plain runs are appended in one piece, and each
  // escape moves `start` behind itself.
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size() && !is_string_stop(static_cast<unsigned char>(text_[index_]))) ++index_;
    if (index_ == text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      // The check runs on the whole string after its closing quote, so a bad escape or control
      // character anywhere in it is reported before invalid UTF-8.
      if (!lexer::valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
      return {};
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (auto read = escape(out); !read) return read;
      start = index_;
      continue;
    }
    // Consuming the control character first makes the reported place include it.
    ++index_;
    return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

ReadStatus Reader::ignore_string_body() {
  for (;;) {
    while (index_ < text_.size() && !is_string_stop(static_cast<unsigned char>(text_[index_]))) ++index_;
    if (index_ == text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') {
      // Unlike a string that is kept, the skipped one reports before the character.
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++index_;
    int e = next_char();
    if (e < 0) return std::unexpected(error("EOF while parsing a string"));
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        uint16_t ignored = 0;
        if (auto read = hex_escape(ignored); !read) return read;
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

// Entered after the backslash. The letter is consumed before it is judged, so an unknown one is
// part of the reported place.
ReadStatus Reader::escape(std::string& out) {
  int c = next_char();
  if (c < 0) return std::unexpected(error("EOF while parsing a string"));
  switch (c) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case '/':
      out += '/';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u':
      return unicode_escape(out);
    default:
      return std::unexpected(error("invalid escape"));
  }
  return {};
}

ReadStatus Reader::hex_escape(uint16_t& out) {
  if (text_.size() - index_ < 4) {
    // Moving to the end makes the error point at the end of the text rather than at the start of
    // the cut-off escape.
    index_ = text_.size();
    return std::unexpected(error("EOF while parsing a string"));
  }
  uint32_t value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    // A bad digit counts as 0 and the loop goes on, so that all four characters are consumed
    // before the error: for 12G4 the place is that of the 4.
    int h = hex_value(text_[index_ + i]);
    valid = valid && h >= 0;
    value = value * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!valid) return std::unexpected(error("invalid escape"));
  out = static_cast<uint16_t>(value);
  return {};
}

ReadStatus Reader::unicode_escape(std::string& out) {
  uint16_t first = 0;
  if (auto read = hex_escape(first); !read) return read;
  // A trailing surrogate cannot come first; only a leading one opens a pair.
  if (first >= 0xDC00 && first <= 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    int c = peek();
    if (c < 0) return std::unexpected(error("EOF while parsing a string"));
    eat();
    if (c != expected) return std::unexpected(error("unexpected end of hex escape"));
  }
  uint16_t second = 0;
  if (auto read = hex_escape(second); !read) return read;
  if (second < 0xDC00 || second > 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  // Each half gives ten bits, joined before 0x10000 is added. For D83D DE00 that is 0x3D << 10 |
  // 0x200 = 0xF600, which becomes 0x1F600.
  append_utf8(out, ((static_cast<uint32_t>(first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
  return {};
}

// ---- Numbers ----

ReadStatus Reader::parse_number(bool positive, Number& out) {
  // The slice later given to parse_float starts here, behind the minus sign; the sign is applied
  // to the result.
  const std::size_t digits_start = index_;
  int c = next_char();
  if (c < 0) return std::unexpected(error("EOF while parsing a value"));
  uint64_t significand = 0;
  bool overflow = false;
  if (c == '0') {
    // A zero may stand alone or before a fraction or exponent, but 01 is refused at its second
    // digit.
    int p = peek();
    if (p >= '0' && p <= '9') return std::unexpected(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<uint64_t>(c - '0');
    for (int p = peek(); p >= '0' && p <= '9'; p = peek()) {
      auto digit = static_cast<uint64_t>(p - '0');
      // Tests before multiplying, so the product cannot wrap. After 1844674407370955161 a digit 5
      // still fits, giving UINT64_MAX, while a 6 sets `overflow`. The remaining digits are still
      // consumed.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return std::unexpected(error("invalid number"));
  }

  // An integer too large for 64 bits is read again from its text as a float, so the stale
  // significand is not used.
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    eat();
    bool any_digit = false;
    for (int p = peek(); p >= '0' && p <= '9'; p = peek()) {
      eat();
      any_digit = true;
    }
    if (!any_digit) {
      return std::unexpected(peek() >= 0 ? peek_error("invalid number") : peek_error("EOF while parsing a value"));
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = next_char();
    if (d < 0) return std::unexpected(error("EOF while parsing a value"));
    if (d < '0' || d > '9') return std::unexpected(error("invalid number"));
    // The exponent is only stepped over here; parse_float works out its value from the slice.
    for (int p = peek(); p >= '0' && p <= '9'; p = peek()) eat();
  }

  if (!is_float) {
    if (positive) {
      out = Number{Number::kUnsigned, significand, 0, 0.0};
    } else if (significand == 0 || significand > (uint64_t{1} << 63)) {
      // The reader turns -0 and integers below i64's range into floats.
      out = Number{Number::kFloat, 0, 0, -static_cast<double>(significand)};
    } else {
      // The subtraction is done unsigned, where wrapping is defined, so a significand of 2^63
      // becomes INT64_MIN without signed overflow.
      out = Number{Number::kSigned, 0, static_cast<int64_t>(0 - significand), 0.0};
    }
    return {};
  }
  auto parsed = lexer::parse_float(text_.substr(digits_start, index_ - digits_start));
  if (!parsed) return std::unexpected(error("number out of range"));
  out = Number{Number::kFloat, 0, 0, positive ? *parsed : -*parsed};
  return {};
}

// Accepts the same digits as parse_number but computes nothing, so no number is out of range here.
// The messages differ too: a text that ends right after the minus sign gives "invalid number" here
// and an EOF message there.
ReadStatus Reader::ignore_number() {
  int c = next_char();
  if (c == '0') {
    int p = peek();
    if (p >= '0' && p <= '9') return std::unexpected(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    for (int p = peek(); p >= '0' && p <= '9'; p = peek()) eat();
  } else {
    return std::unexpected(error("invalid number"));
  }
  if (peek() == '.') {
    eat();
    bool any_digit = false;
    for (int p = peek(); p >= '0' && p <= '9'; p = peek()) {
      eat();
      any_digit = true;
    }
    if (!any_digit) return std::unexpected(peek_error("invalid number"));
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = next_char();
    if (d < '0' || d > '9') return std::unexpected(error("invalid number"));
    for (int p = peek(); p >= '0' && p <= '9'; p = peek()) eat();
  }
  return {};
}

// ---- Skipping a value ----

ReadStatus Reader::skip() {
  // Iterative, as the reader skips unknown keys' values: no depth limit applies here.
  std::string frames;
  // The innermost open container, as its opening bracket, or 0 for none; `frames` holds those
  // around it. For [1,{"a":2}] the list is pushed to `frames` when the object opens. After the 2,
  // the object closes, the list is popped and closes too, and with `frames` empty the skip is
  // done.
  char enclosing = 0;
  for (;;) {
    int c = skip_white_space();
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    // Stays 0 when this pass reads a scalar; otherwise it is the bracket just opened.
    char frame = 0;
    ReadStatus scalar;
    switch (c) {
      case 'n':
        eat();
        scalar = ident("ull");
        break;
      case 't':
        eat();
        scalar = ident("rue");
        break;
      case 'f':
        eat();
        scalar = ident("alse");
        break;
      case '-':
        eat();
        scalar = ignore_number();
        break;
      case '"':
        eat();
        scalar = ignore_string_body();
        break;
      case '[':
      case '{':
        if (enclosing) frames.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (c >= '0' && c <= '9') {
          // The digit is left unread because ignore_number takes the first one itself, whereas a
          // minus sign has to be eaten before the call.
          scalar = ignore_number();
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }
    if (!scalar) return scalar;

    // A comma is allowed only after a finished value. In `[,` it is left unread, and the next pass
    // reports "expected value".
    bool accept_comma = false;
    if (!frame) {
      if (enclosing) {
        frame = enclosing;
        enclosing = 0;
      } else if (!frames.empty()) {
        frame = frames.back();
        frames.pop_back();
      } else {
        // A scalar outside any container is the whole value.
        return {};
      }
      accept_comma = true;
    }
    // Goes round once per closing bracket, so a run such as ]]} is handled without returning to
    // the outer loop.
    for (;;) {
      int n = skip_white_space();
      if (n == ',' && accept_comma) {
        eat();
        break;
      }
      bool closes = (n == ']' && frame == '[') || (n == '}' && frame == '{');
      if (!closes) {
        if (n < 0) {
          return std::unexpected(peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
        }
        if (accept_comma) {
          return std::unexpected(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        }
        // Reached only straight after an opening bracket: what comes next must be the first
        // element or key.
        break;
      }
      eat();
      if (frames.empty()) return {};
      // The closed container was itself a value of the one around it, so that one becomes current
      // and may go on with a comma.
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    }
    // The key and colon are consumed here so that each outer pass starts at a value. This also
    // runs after a comma, which is why {"a":1,} fails with "key must be a string".
    if (frame == '{') {
      int q = skip_white_space();
      if (q != '"') {
        return std::unexpected(peek_error(q < 0 ? "EOF while parsing an object" : "key must be a string"));
      }
      eat();
      if (auto key = ignore_string_body(); !key) return key;
      int colon = skip_white_space();
      if (colon != ':') {
        return std::unexpected(peek_error(colon < 0 ? "EOF while parsing an object" : "expected `:`"));
      }
      eat();
    }
    enclosing = frame;
  }
}

}  // namespace vorn::json
