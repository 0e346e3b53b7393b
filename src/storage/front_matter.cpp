#include "src/storage/front_matter.h"

#include <fmt/format.h>

#include "src/core/text.h"

namespace vorn::storage {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// What a YAML parser must not meet raw inside a quoted value: it refuses the control
// characters and U+FFFE/U+FFFF, and YAML 1.1 parsers fold U+0085, U+2028 and U+2029 as line
// breaks.
bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFFFE || c == 0xFFFF;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::optional<char32_t> hex_value(std::string_view digits) {
  char32_t value = 0;
  for (char d : digits) {
    int v = d >= '0' && d <= '9'   ? d - '0'
            : d >= 'a' && d <= 'f' ? d - 'a' + 10
            : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                   : -1;
    if (v < 0) return std::nullopt;
    value = value * 16 + char32_t(v);
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return value;
}

// The character of a one-letter escape (YAML 1.2's list, which 1.1 parsers share).
std::optional<char32_t> simple_escape(char c) {
  switch (c) {
    case '0':
      return 0x00;
    case 'a':
      return 0x07;
    case 'b':
      return 0x08;
    case 't':
    case '\t':
      return 0x09;
    case 'n':
      return 0x0A;
    case 'v':
      return 0x0B;
    case 'f':
      return 0x0C;
    case 'r':
      return 0x0D;
    case 'e':
      return 0x1B;
    case ' ':
      return 0x20;
    case '"':
      return 0x22;
    case '/':
      return 0x2F;
    case '\\':
      return 0x5C;
    case 'N':
      return 0x85;
    case '_':
      return 0xA0;
    case 'L':
      return 0x2028;
    case 'P':
      return 0x2029;
    default:
      return std::nullopt;
  }
}

// Skips the blanks and the empty lines after a raw line break at `i` (text[i] == '\n' or a
// CR LF); returns the index of the next line's first character and how many empty lines
// there were.
std::size_t skip_break(std::string_view text, std::size_t i, std::size_t& empty_lines) {
  empty_lines = 0;
  for (;;) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    ++i;  // the line feed
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i < text.size() && (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))) {
      ++empty_lines;
      continue;
    }
    return i;
  }
}

}  // namespace

std::string escape_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Utf8Sequence seq = decode_utf8(text, i);
    char32_t c = seq.value;
    if (!seq.valid) {
      out += text[i];
      i += 1;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (needs_escape(c)) {
      out += c <= 0xFF ? fmt::format("\\x{:02X}", uint32_t(c)) : fmt::format("\\u{:04X}", uint32_t(c));
    } else {
      out.append(text.substr(i, seq.length));
    }
    i += seq.length;
  }
  return out;
}

std::optional<QuotedScalar> read_double_quoted(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  std::string value;
  std::size_t raw_blanks = 0;  // blanks at the end of `value` that were written raw
  for (std::size_t i = 1; i < text.size();) {
    char c = text[i];
    if (c == '"') return QuotedScalar{std::move(value), i + 1};
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      // A raw line break folds: blanks around it go, one break becomes a space, each empty
      // line after it a line feed.
      value.resize(value.size() - raw_blanks);
      std::size_t empty_lines = 0;
      i = skip_break(text, i, empty_lines);
      value.append(empty_lines ? std::string(empty_lines, '\n') : std::string(" "));
      raw_blanks = 0;
      continue;
    }
    if (c != '\\') {
      value += c;
      raw_blanks = is_blank(c) ? raw_blanks + 1 : 0;
      ++i;
      continue;
    }
    raw_blanks = 0;
    if (i + 1 >= text.size()) return std::nullopt;
    char e = text[i + 1];
    if (e == '\n' || (e == '\r' && i + 2 < text.size() && text[i + 2] == '\n')) {
      // An escaped line break joins the lines without a space.
      std::size_t empty_lines = 0;
      i = skip_break(text, i + 1, empty_lines);
      value.append(empty_lines, '\n');
      continue;
    }
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits) {
      if (i + 2 + digits > text.size()) return std::nullopt;
      auto code = hex_value(text.substr(i + 2, digits));
      if (!code) return std::nullopt;
      append_utf8(value, *code);
      i += 2 + digits;
      continue;
    }
    auto code = simple_escape(e);
    if (!code) return std::nullopt;
    append_utf8(value, *code);
    i += 2;
  }
  return std::nullopt;
}

std::size_t front_value_end(std::string_view block, std::size_t at) {
  std::size_t line_end = block.find('\n', at);
  if (line_end == std::string_view::npos) line_end = block.size();
  if (at >= block.size()) return line_end;
  if (block[at] == '"') {
    auto quoted = read_double_quoted(block.substr(at));
    return quoted ? at + quoted->length : line_end;
  }
  if (block[at] == '\'') {
    for (std::size_t i = at + 1; i < block.size(); ++i) {
      if (block[i] != '\'') continue;
      if (i + 1 < block.size() && block[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return line_end;
}

std::string front_scalar(std::string_view block, std::size_t at) {
  std::size_t end = front_value_end(block, at);
  std::string_view raw = block.substr(at, end - at);
  if (raw.starts_with('"') && raw.size() >= 2 && raw.ends_with('"')) {
    if (auto quoted = read_double_quoted(raw)) return std::move(quoted->value);
  }
  if (raw.starts_with('\'') && raw.size() >= 2 && raw.ends_with('\'')) {
    std::string value;
    std::string_view inner = raw.substr(1, raw.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      value += inner[i];
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return value;
  }
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  return std::string(trim_unicode_whitespace(raw));
}

}  // namespace vorn::storage
