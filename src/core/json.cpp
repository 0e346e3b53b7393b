// JSON writing and the argument readers.
#include "src/core/json.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/core/json_lexer.h"
#include "src/core/text.h"

namespace vorn::json {

namespace {

// Turns Value trees into JSON text and feeds parsed values back to the strict reader through that
// text. One recursive walk, write, appends to a single output string; the pretty and compact forms
// differ only in the indent they give it, and strings and keys go through the same escaping. For
// values whose source repeated a key, text_of builds compact text that shows the repeat again,
// tracking its place by JSON pointer. The read_ functions hand their value to decode_value, which
// writes it with text_of and reads the result with the same Reader as a document.
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Text that leaves as JSON is UTF-8: bytes that are not (a path's name on Linux, and
  // messages that carry one) are shown as U+FFFD rather than making the text unreadable.
  std::string lossy;
  // `lossy` is declared outside this branch because `s` becomes a view of it and is read until the
  // closing quote.
  if (!is_valid_utf8(s)) s = lossy = utf8_lossy(s);
  out += '"';
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the `< 0x20` test
    // below; the cast prevents that.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// indent < 0: compact.
void write(std::string& out, const Value& v, int indent, int depth) {
  auto newline = [&](int level) {
    // The compact form stops here, so a negative indent never reaches the cast to size_t below.
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_unsigned:
      // Unsigned and signed integers are read apart, since a value above INT64_MAX does not fit
      // the signed type.
      out += std::to_string(v.get<uint64_t>());
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Value::value_t::number_float:
      out += lexer::format_float(v.get<double>());
      return;
    case Value::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary: {
      // JSON has no binary kind, so the bytes become an array of integers: 0x01 0xFF gives [1,255]
      // in compact form.
      Value as_array = Value::array();
      for (uint8_t b : v.get_binary()) as_array.push_back(b);
      write(out, as_array, indent, depth);
      return;
    }
    case Value::value_t::array: {
      // Without this early return the pretty form would put line breaks between the brackets of an
      // empty array.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, element, indent, depth + 1);
      }
      // The closing bracket stands at the container's own depth, one level less than its elements.
      newline(depth);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, element] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_string(out, key);
        out += indent < 0 ? ":" : ": ";
        write(out, element, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string to_pretty(const Value& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

std::string to_compact(const Value& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}

// `at` is already escaped and is copied as it is; only `key` is escaped, so that a slash inside it
// is not taken for a step of the path. "/a" and "b/c~" give "/a/b~1c~0".
std::string pointer_to(std::string_view at, std::string_view key) {
  std::string out(at);
  out += '/';
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

std::vector<RepeatedKey> repeats_under(const std::vector<RepeatedKey>& repeats, std::string_view at) {
  std::vector<RepeatedKey> out;
  for (const RepeatedKey& r : repeats) {
    std::string_view inside(r.at);
    // The prefix must end at a whole step. With `at` "/a", a repeat at "/a/b" is kept as "/b" and
    // one at "/a" as "", but "/ab" is left out.
    if (!inside.starts_with(at) || (inside.size() > at.size() && inside[at.size()] != '/')) continue;
    out.push_back({std::string(inside.substr(at.size())), r.key});
  }
  return out;
}

namespace {

bool repeats_inside(const std::vector<RepeatedKey>& repeats, std::string_view at) {
  return std::any_of(repeats.begin(), repeats.end(), [&](const RepeatedKey& r) {
    return r.at.starts_with(at) && (r.at.size() == at.size() || r.at[at.size()] == '/');
  });
}

void write_with_repeats(const Value& value, const std::vector<RepeatedKey>& repeats, const std::string& at,
                        std::string& out) {
  // A part without repeats needs no path, so the walk goes on only along pointers that lead to a
  // repeat.
  if (!repeats_inside(repeats, at)) {
    out += to_compact(value);
    return;
  }
  if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      write_with_repeats(value[i], repeats, at + '/' + std::to_string(i), out);
    }
    out += ']';
    return;
  }
  if (!value.is_object()) {
    out += to_compact(value);
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    std::string inner = pointer_to(at, key);
    // The lookup uses the object's escaped pointer with the raw key, while `inner` holds the key
    // escaped. A key "a/b" is therefore compared as "a/b", though its members lie under "/a~1b".
    const bool repeated = std::find(repeats.begin(), repeats.end(), RepeatedKey{at, key}) != repeats.end();
    // {"id":1} with `id` repeated comes out as {"id":1,"id":1}. Both copies hold the one value
    // that was kept, and repeats further inside are written in each copy.
    for (int copy = 0; copy < (repeated ? 2 : 1); ++copy) {
      if (!first) out += ',';
      first = false;
      // Wrapping the key in a Value gives it the quoting and escaping of any other string.
      out += to_compact(Value(key));
      out += ':';
      write_with_repeats(member, repeats, inner, out);
    }
  }
  out += '}';
}

}  // namespace

std::string detail::text_of(const Value& value, const std::vector<RepeatedKey>& repeats) {
  if (repeats.empty()) return to_compact(value);
  std::string out;
  write_with_repeats(value, repeats, "", out);
  return out;
}

Result<Value> parse_strict(std::string_view text) { return decode<Value>(text); }

// As the value is written out before it is read, a string that is not valid UTF-8 comes back with
// U+FFFD in place of its invalid parts.
Result<std::string> read_string(const Value& value) { return decode_value<std::string>(value); }
Result<bool> read_bool(const Value& value) { return decode_value<bool>(value); }
Result<uint64_t> read_u64(const Value& value) { return decode_value<uint64_t>(value); }
Result<int64_t> read_i64(const Value& value) { return decode_value<int64_t>(value); }
Result<std::optional<int64_t>> read_optional_i64(const Value& value) {
  return decode_value<std::optional<int64_t>>(value);
}
Result<std::optional<std::string>> read_optional_string(const Value& value) {
  return decode_value<std::optional<std::string>>(value);
}
Result<std::optional<bool>> read_optional_bool(const Value& value) { return decode_value<std::optional<bool>>(value); }
Result<std::vector<uint8_t>> read_bytes(const Value& value) { return decode_value<std::vector<uint8_t>>(value); }
Result<std::vector<std::string>> read_string_list(const Value& value) {
  return decode_value<std::vector<std::string>>(value);
}
Result<std::map<std::string, std::string>> read_string_map(const Value& value) {
  return decode_value<std::map<std::string, std::string>>(value);
}

}  // namespace vorn::json
