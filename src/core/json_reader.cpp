// Typed part of the strict reader: scalars, containers, enumerations and records.
#include "src/core/json_reader.h"

#include <fmt/format.h>

#include "src/core/json_lexer.h"

namespace vorn::json {

namespace {

// The wording follows the kind and not the value: 12 prints as integer `12`, while 12.0 prints as
// floating point `12.0`, because format_float() keeps a fraction or an exponent. That way a
// message shows why a whole number was still refused as an integer.
std::string describe(const Reader::Number& n) {
  switch (n.kind) {
    case Reader::Number::kUnsigned:
      return fmt::format("integer `{}`", n.u);
    case Reader::Number::kSigned:
      return fmt::format("integer `{}`", n.i);
    case Reader::Number::kFloat:
      break;
  }
  return fmt::format("floating point `{}`", lexer::format_float(n.f));
}

// Builds the tail of the "unknown variant" message. The wording depends on the count: two names
// give "expected `a` or `b`", three give "expected one of `a`, `b`, `c`", and an empty list has
// its own text.
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

// Looks at the next byte with peek(), so the caller must have skipped white space already. A
// scalar is read to its end both to quote it in the message and to put the position on its last
// character. An array or object is only named, not entered, so the position stays before its
// bracket.
ReadError Reader::invalid_type_here(std::string_view expecting) {
  std::string found;
  int c = peek();
  ReadStatus read;
  if (c == 'n') {
    eat();
    read = ident("ull");
    found = "null";
  } else if (c == 't' || c == 'f') {
    eat();
    read = ident(c == 't' ? "rue" : "alse");
    found = c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    if (c == '-') eat();
    Number n;
    read = parse_number(c != '-', n);
    if (read) found = describe(n);
  } else if (c == '"') {
    eat();
    std::string s;
    read = parse_string_body(s);
    if (read) found = "string " + lexer::debug_quoted(s);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return peek_error("expected value");
  }
  // A scalar that is itself malformed, such as `nul` or an unclosed string, reports its own syntax
  // fault in place of the type mismatch. For an array or object `read` was never assigned and
  // still means success.
  if (!read) return read.error();
  return fix_position(custom(fmt::format("invalid type: {}, expected {}", found, expecting)));
}

// ---- Scalars ----

ReadStatus Reader::string(std::string& out) {
  int c = skip_white_space();
  // The end of the text is tested before the type, because invalid_type_here() would answer
  // "expected value" there. The other readers below make the same test for the same reason.
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != '"') return std::unexpected(invalid_type_here("a string"));
  eat();
  return parse_string_body(out);
}

ReadStatus Reader::boolean(bool& out) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != 't' && c != 'f') return std::unexpected(invalid_type_here("a boolean"));
  eat();
  // The first letter decides the value, and `out` is written before ident() checks the remaining
  // letters. A misspelt `trux` therefore fails with `out` already set to true.
  out = c == 't';
  return ident(out ? "rue" : "alse");
}

ReadStatus Reader::unsigned_integer(uint64_t& out, uint64_t max, std::string_view expecting) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(invalid_type_here(expecting));
  // parse_number() is given the sign separately and starts at the digits. `c` still holds the byte
  // seen before eat(), so `c != '-'` remains the right sign after the minus is consumed.
  if (c == '-') eat();
  Number n;
  if (auto read = parse_number(c != '-', n); !read) return read;
  // The kind decides here, so 1.0 is an "invalid type" for an integer although its value is whole.
  // A proper integer outside the range is an "invalid value" instead: with a max of 255, both 300
  // and -1 end up there.
  if (n.kind == Number::kFloat) {
    return std::unexpected(fix_position(custom(fmt::format("invalid type: {}, expected {}", describe(n), expecting))));
  }
  if (n.kind == Number::kSigned || n.u > max) {
    return std::unexpected(fix_position(custom(fmt::format("invalid value: {}, expected {}", describe(n), expecting))));
  }
  out = n.u;
  return {};
}

ReadStatus Reader::signed_integer(int64_t& out, int64_t min, int64_t max, std::string_view expecting) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(invalid_type_here(expecting));
  if (c == '-') eat();
  Number n;
  if (auto read = parse_number(c != '-', n); !read) return read;
  if (n.kind == Number::kFloat) {
    return std::unexpected(fix_position(custom(fmt::format("invalid type: {}, expected {}", describe(n), expecting))));
  }
  // A non-negative number is compared as unsigned, so one above the int64_t range is refused
  // before any cast could wrap it. This needs max >= 0. With the range -128 to 127, 200 fails on
  // the first comparison and -128 passes the second.
  bool in_range = n.kind == Number::kUnsigned ? n.u <= static_cast<uint64_t>(max) : n.i >= min;
  if (!in_range) {
    return std::unexpected(fix_position(custom(fmt::format("invalid value: {}, expected {}", describe(n), expecting))));
  }
  out = n.kind == Number::kUnsigned ? static_cast<int64_t>(n.u) : n.i;
  return {};
}

ReadStatus Reader::floating(double& out) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(invalid_type_here("f64"));
  if (c == '-') eat();
  Number n;
  if (auto read = parse_number(c != '-', n); !read) return read;
  // Integers are accepted where a double is wanted, so `3` reads as 3.0. Integers beyond 2^53 may
  // be rounded by the cast.
  out = n.kind == Number::kUnsigned ? static_cast<double>(n.u)
        : n.kind == Number::kSigned ? static_cast<double>(n.i)
                                    : n.f;
  return {};
}

bool Reader::at_null() { return skip_white_space() == 'n'; }

ReadStatus Reader::null() {
  if (skip_white_space() != 'n') return std::unexpected(invalid_type_here("unit"));
  eat();
  return ident("ull");
}

// ---- Containers ----

// The separator before a list element or an object key: a comma between items, none
// before the first. `more` tells whether an item follows.
ReadStatus Reader::next_item(bool& first, bool& more, char close, const char* expected, const char* eof) {
  // In `[1,2]` the first call finds `1` and clears `first`, the second eats the comma and stops at
  // `2`, and the third finds the bracket and leaves `more` false. In `[,1]` the comma is not
  // eaten, because `first` is still set, so the reader of the element meets it and fails.
  int c = skip_white_space();
  more = false;
  // The closing bracket is not consumed. That is left to end_sequence() or end_map(), and it lets
  // a caller ask again at the end and get the same answer.
  if (c == close) return {};
  if (c == ',' && !first) {
    eat();
    c = skip_white_space();
  } else if (c >= 0) {
    if (!first) return std::unexpected(peek_error(expected));
    first = false;
  } else {
    return std::unexpected(peek_error(eof));
  }
  // Reached with the closing bracket only after a comma was eaten, since a bracket found at the
  // start has already returned.
  if (c == close) return std::unexpected(peek_error("trailing comma"));
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  more = true;
  return {};
}

ReadStatus Reader::next_element(bool& first, bool& more) {
  return next_item(first, more, ']', "expected `,` or `]`", "EOF while parsing a list");
}

ReadStatus Reader::end_sequence() {
  int c = skip_white_space();
  if (c == ']') {
    eat();
    return {};
  }
  // A record read from an array stops after its last field, so extra elements show up here: with
  // two fields, `[1,2,3]` gives "trailing characters" and `[1,2,]` gives "trailing comma". White
  // space after the comma is skipped before peek_error() runs, so the fault refers to the byte
  // that follows it.
  if (c == ',') {
    eat();
    return std::unexpected(peek_error(skip_white_space() == ']' ? "trailing comma" : "trailing characters"));
  }
  return std::unexpected(peek_error(c < 0 ? "EOF while parsing a list" : "trailing characters"));
}

ReadStatus Reader::next_key(bool& first, bool& more, std::string& key) {
  // One return serves both a fault and the end of the object. In the second case the status is
  // success and `key` is left untouched, so callers must test `more` before using it.
  if (auto item = next_item(first, more, '}', "expected `,` or `}`", "EOF while parsing an object"); !item || !more)
    return item;
  int c = skip_white_space();
  if (c != '"') return std::unexpected(peek_error("key must be a string"));
  eat();
  return parse_string_body(key);
}

ReadStatus Reader::colon() {
  int c = skip_white_space();
  if (c == ':') {
    eat();
    return {};
  }
  return std::unexpected(peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`"));
}

ReadStatus Reader::end_map() {
  int c = skip_white_space();
  if (c == '}') {
    eat();
    return {};
  }
  // After a walk without faults the reader already stands at the brace. The faults from here on
  // arise after a failed walk, and map() and Record::read() then keep the walk's own fault.
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  return std::unexpected(peek_error(c < 0 ? "EOF while parsing an object" : "trailing characters"));
}

// `element` must consume exactly one value, because the next turn expects a comma or the closing
// bracket right after it. A fault stops the walk at once.
ReadStatus Reader::sequence(std::string_view expecting, const std::function<ReadStatus(Reader&)>& element) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != '[') return std::unexpected(invalid_type_here(expecting));
  if (auto depth = enter(); !depth) return depth;
  eat();
  ReadStatus walk;
  bool first = true;
  for (bool more = true; walk && more;) {
    walk = next_element(first, more);
    if (walk && more) walk = element(*this);
  }
  // Gives back the level taken by enter() whether the walk succeeded or not, so the remaining
  // depth stays balanced.
  leave();
  // Tried even after a fault, so that a fault without a position is placed after this attempt to
  // close. The closing fault itself counts only when the walk had none.
  ReadStatus closed = end_sequence();
  if (walk && !closed) walk = closed;
  if (!walk) return std::unexpected(fix_position(walk.error()));
  return {};
}

ReadStatus Reader::map(std::string_view expecting, const std::function<ReadStatus(Reader&, std::string key)>& entry) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != '{') return std::unexpected(invalid_type_here(expecting));
  if (auto depth = enter(); !depth) return depth;
  eat();
  ReadStatus walk;
  bool first = true;
  for (bool more = true; walk && more;) {
    std::string key;
    walk = next_key(first, more, key);
    // At the end of the object next_key() succeeds with `more` false, and there is then no colon
    // or value to read.
    if (walk && more) walk = colon();
    if (walk && more) walk = entry(*this, std::move(key));
  }
  leave();
  ReadStatus closed = end_map();
  if (walk && !closed) walk = closed;
  if (!walk) return std::unexpected(fix_position(walk.error()));
  return {};
}

ReadStatus Reader::any(Value& out) {
  int c = skip_white_space();
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (c) {
    case 'n':
      eat();
      out = nullptr;
      return ident("ull");
    case 't':
      eat();
      out = true;
      return ident("rue");
    case 'f':
      eat();
      out = false;
      return ident("alse");
    case '"': {
      eat();
      std::string s;
      if (auto read = parse_string_body(s); !read) return read;
      out = std::move(s);
      return {};
    }
    case '[':
      // Set before the walk so that `[]` gives an empty array, since the callback does not run for
      // it. Nested values come back through any(), and sequence() and map() apply the depth limit
      // on each level.
      out = Value::array();
      return sequence("a sequence", [&out](Reader& r) {
        Value element;
        if (auto read = r.any(element); !read) return read;
        out.push_back(std::move(element));
        return ReadStatus{};
      });
    case '{':
      out = Value::object();
      return map("a map", [&out](Reader& r, std::string key) {
        Value element;
        if (auto read = r.any(element); !read) return read;
        // The element is complete before it is stored, so a failed value adds no key.
        // `{"a":1,"b":2,"a":3}` becomes `{"a":3,"b":2}`.
        out[key] = std::move(element);
        return ReadStatus{};
      });
    default:
      break;
  }
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(peek_error("expected value"));
  if (c == '-') eat();
  Number n;
  if (auto read = parse_number(c != '-', n); !read) return read;
  // Each kind is stored as it is, so 64-bit integers do not lose digits by passing through a
  // double.
  if (n.kind == Number::kUnsigned)
    out = n.u;
  else if (n.kind == Number::kSigned)
    out = n.i;
  else
    out = n.f;
  return {};
}

// ---- Enumerations ----

ReadStatus Reader::variant(std::size_t& index, std::span<const std::string_view> names) {
  // Shared by the plain form and the form in braces. `index` is written only when a name matches.
  auto name_at_reader = [&]() -> ReadStatus {
    int c = skip_white_space();
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    if (c != '"') return std::unexpected(invalid_type_here("variant identifier"));
    eat();
    std::string name;
    if (auto read = parse_string_body(name); !read) return read;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return {};
      }
    }
    return std::unexpected(error(fmt::format("unknown variant `{}`, {}", name, one_of(names))));
  };
  int c = skip_white_space();
  if (c == '"') return name_at_reader();
  // Anything other than a string or an object is refused with "expected value". The "variant
  // identifier" type fault can thus arise only for what follows the opening brace.
  if (c != '{') return std::unexpected(peek_error(c < 0 ? "EOF while parsing a value" : "expected value"));
  // {"done": null} is the long form of the unit variant "done".
  if (auto depth = enter(); !depth) return depth;
  eat();
  // Each step runs only if the one before it succeeded, and leave() runs in either case. `{"done":
  // 1}` fails in null() with "invalid type: integer `1`, expected unit", by which time `index` has
  // already been set.
  ReadStatus read = name_at_reader();
  if (read) read = colon();
  if (read) read = null();
  leave();
  if (!read) return read;
  int close = skip_white_space();
  if (close == '}') {
    eat();
    return {};
  }
  // The object may hold just one entry, so a comma after the null also ends here with "expected
  // value".
  return std::unexpected(error(close < 0 ? "EOF while parsing an object" : "expected value"));
}

// ---- Records ----

ReadStatus Record::read() {
  Reader& r = reader_;
  int c = r.skip_white_space();
  if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
  ReadStatus result;
  if (c == '[' || c == '{') {
    if (auto depth = r.enter(); !depth) return depth;
    r.eat();
    result = c == '[' ? read_array() : read_object();
    r.leave();
    // The closing bracket is consumed even after a fault, which places custom faults
    // (missing or duplicate field) just after it.
    ReadStatus closed = c == '[' ? r.end_sequence() : r.end_map();
    if (result && !closed) result = closed;
  } else {
    result = std::unexpected(r.invalid_type_here(expecting_));
  }
  if (!result) return std::unexpected(r.fix_position(result.error()));
  return {};
}

// Keys may come in any order. Each is looked up among the declared fields, and absent ones are
// searched for only once the closing brace is reached, so a bad value is reported before a missing
// field.
ReadStatus Record::read_object() {
  Reader& r = reader_;
  bool first = true;
  for (;;) {
    bool more = false;
    std::string key;
    if (auto next = r.next_key(first, more, key); !next) return next;
    if (!more) break;
    Field* field = nullptr;
    for (auto& f : fields_) {
      if (f.key == key) field = &f;
    }
    // Tested before the colon and the value, so the repeated value does not overwrite the first.
    // Unknown keys have no `seen` mark and may repeat.
    if (field && field->seen) return std::unexpected(r.custom(fmt::format("duplicate field `{}`", key)));
    if (auto c = r.colon(); !c) return c;
    if (!field) {
      if (auto skipped = r.skip(); !skipped) return skipped;
      continue;
    }
    if (auto value = read_field_value(*field); !value) return value;
    // Nothing resets this mark, so a Record is good for reading one value; a second object would
    // have its keys taken as duplicates.
    field->seen = true;
  }
  for (auto& f : fields_) {
    // Fields are checked in declaration order, so when several are missing the first one declared
    // is named.
    if (!f.seen && f.presence == Presence::kRequired) {
      return std::unexpected(r.custom(fmt::format("missing field `{}`", f.key)));
    }
  }
  return {};
}

ReadStatus Record::read_array() {
  Reader& r = reader_;
  bool first = true;
  std::size_t count = 0;
  for (auto& f : fields_) {
    bool more = false;
    if (auto next = r.next_element(first, more); !next) return next;
    if (!more) {
      // Defaulted fields may be left off the end of the array, while an optional one may not. The
      // loop goes on because a later field can still need an element: with a required, b defaulted
      // and c required, `[1]` passes over b and fails at c with "invalid length 1".
      if (f.presence == Presence::kDefaulted) continue;
      return std::unexpected(
          r.custom(fmt::format("invalid length {}, expected {} with {} elements", count, expecting_, fields_.size())));
    }
    if (auto value = read_field_value(f); !value) return value;
    f.seen = true;
    ++count;
  }
  // When positions are reported, surplus elements are left for end_sequence() to refuse. Otherwise
  // they are skipped and counted here: two fields and `[1,2,3,4]` give "invalid length 4, expected
  // fewer elements in array".
  if (!r.reports_positions()) {
    // An already parsed array is judged by its length as a whole.
    std::size_t total = count;
    for (bool more = true;;) {
      if (auto next = r.next_element(first, more); !next) return next;
      if (!more) break;
      if (auto skipped = r.skip(); !skipped) return skipped;
      ++total;
    }
    if (total != count) {
      return std::unexpected(r.custom(fmt::format("invalid length {}, expected fewer elements in array", total)));
    }
  }
  return {};
}

ReadStatus Record::read_field_value(Field& field) {
  if (field.presence == Presence::kOptional && reader_.at_null()) return reader_.null();
  // A null under a required or defaulted key also arrives here, and the decoder of the target's
  // type decides: a string target answers "invalid type: null, expected a string".
  return field.read(reader_);
}

}  // namespace vorn::json
