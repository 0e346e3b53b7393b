#pragma once
// The strict JSON reader: a pull reader over one document's bytes that reads straight into
// typed values and records. Its fault texts and positions are fixed: pages, logs and stored
// files quote them, so a text once given is never reworded.
//
// The rules that matter to callers:
// - The document is walked once, in order, and the first fault met wins: a wrong type in an
//   early key beats a syntax error later in the text and a missing key (which is only known
//   at the closing brace).
// - Positions: a wrong scalar is reported at its last character, a wrong array or object at
//   the character before its bracket, a missing field at the record's closing brace, a
//   duplicate field at the end of the repeated key. Lines are 1-based, columns count bytes.
// - Keys a record does not name are skipped (still checked for syntax); a record's named key
//   given twice fails with "duplicate field `k`".
// - Records also read from an array holding the fields in declaration order ("invalid length
//   2, expected struct X with 5 elements").
//
// Writing a reader for a record:
//
//   template <> struct json::Decode<Participant> {
//     static json::ReadStatus read(json::Reader& r, Participant& p) {
//       return r.record("struct Participant").required("id", p.id).required("label", p.label).read();
//     }
//   };
//
// Threads: a Reader is a short-lived object of one thread. It does not own the text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/result.h"

namespace vorn::json {

using Value = nlohmann::ordered_json;

// One reading fault.
struct ReadError {
  std::string message;
  bool placed = false;          // a position is known (custom faults get the enclosing value's)
  bool report_position = true;  // false when reading an already parsed value
  std::size_t line = 0;
  std::size_t column = 0;

  // "message" or "message at line L column C".
  std::string text() const;
};

using ReadStatus = Expected<void, ReadError>;

class Reader;
class Record;

// Decode<T>::read(Reader&, T&) reads one value of type T. Specialise it for records.
template <typename T, typename Enable = void>
struct Decode;

class Reader {
 public:
  enum class Positions { kReport, kOmit };

  Reader(std::string_view text, Positions positions);

  // Reads one value as T, then allows only white space up to the end.
  template <typename T>
  ReadStatus document(T& out) {
    if (auto read = Decode<T>::read(*this, out); !read) return read;
    return end();
  }

  // Scalars, each with the reader's own texts ("a string", "a boolean", "u64", "f64", ...).
  ReadStatus string(std::string& out);
  ReadStatus boolean(bool& out);
  // Non-negative integer up to `max`; `expecting` names the type ("u64", "u32", "u8").
  ReadStatus unsigned_integer(uint64_t& out, uint64_t max, std::string_view expecting);
  ReadStatus signed_integer(int64_t& out, int64_t min, int64_t max, std::string_view expecting);
  ReadStatus floating(double& out);
  // Any JSON value (a repeated key keeps the last value at the first key's place).
  ReadStatus any(Value& out);
  // Skips one value, checking its syntax.
  ReadStatus skip();
  // A unit enumeration written as one of `names`; `index` is the position in `names`.
  ReadStatus variant(std::size_t& index, std::span<const std::string_view> names);

  // The value is null (white space skipped, nothing consumed).
  bool at_null();
  // Consumes a null; false when the next value is not null (nothing consumed then).
  ReadStatus null();

  // An array, one call per element ("a sequence" when something else stands there).
  ReadStatus sequence(std::string_view expecting, const std::function<ReadStatus(Reader&)>& element);
  // An object with text keys ("a map"); `entry` reads the value after its key.
  ReadStatus map(std::string_view expecting, const std::function<ReadStatus(Reader&, std::string key)>& entry);
  // A record read field by field; see Record. `expecting` is "struct Name".
  Record record(std::string_view expecting);

  // A fault of a custom reader (e.g. "data did not match any variant of untagged enum X");
  // it gets the position of the enclosing value.
  ReadError custom(std::string message) const;

  // Only white space may follow.
  ReadStatus end();

  bool reports_positions() const { return positions_ == Positions::kReport; }

  struct Number;  // defined in the reader's own files

 private:
  friend class Record;

  int peek() const;  // next byte or -1 at the end
  void eat() { ++index_; }
  int next_char();
  int skip_white_space();  // like peek() after white space
  ReadError error_at(std::string message, std::size_t index) const;
  ReadError error(std::string message) const { return error_at(std::move(message), index_); }
  ReadError peek_error(std::string message) const;
  ReadError fix_position(ReadError error) const;
  // The fault for a value of the wrong kind: reads the next value to name it ("invalid type:
  // string \"x\", expected u32").
  ReadError invalid_type_here(std::string_view expecting);
  ReadStatus ident(std::string_view rest);
  ReadStatus parse_string_body(std::string& out);  // after the opening quote
  ReadStatus ignore_string_body();
  ReadStatus escape(std::string& out);
  ReadStatus unicode_escape(std::string& out);
  ReadStatus hex_escape(uint16_t& out);
  ReadStatus parse_number(bool positive, Number& out);
  ReadStatus ignore_number();
  ReadStatus enter();  // recursion limit
  void leave() { ++remaining_depth_; }
  ReadStatus end_sequence();
  ReadStatus end_map();
  // Moves to the next element of an array (more=false at its end); `first` is the walk's state.
  ReadStatus next_item(bool& first, bool& more, char close, const char* expected, const char* eof);
  ReadStatus next_element(bool& first, bool& more);
  // Moves to the next key of an object (more=false at its end), then reads the key.
  ReadStatus next_key(bool& first, bool& more, std::string& key);
  ReadStatus colon();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;  // the reader's recursion limit
  Positions positions_;
};

// Fields of one record, read in document order. Build with the chained calls, end with
// read(). Targets are written as their keys are met; on failure they may be partly written.
class Record {
 public:
  Record(Reader& reader, std::string_view expecting) : reader_(reader), expecting_(expecting) {}

  // Key must be present and hold a T ("missing field `key`" otherwise).
  template <typename T>
  Record& required(std::string_view key, T& out) {
    return add(key, Presence::kRequired, [&out](Reader& r) { return Decode<T>::read(r, out); });
  }
  // Key may be missing or null (both give no value).
  template <typename T>
  Record& optional(std::string_view key, std::optional<T>& out) {
    return add(key, Presence::kOptional, [&out](Reader& r) { return Decode<std::optional<T>>::read(r, out); });
  }
  // Key may be missing (out keeps its value); when present it must hold a T (null too is
  // then a wrong type unless T reads null).
  template <typename T>
  Record& defaulted(std::string_view key, T& out) {
    return add(key, Presence::kDefaulted, [&out](Reader& r) { return Decode<T>::read(r, out); });
  }

  ReadStatus read();

 private:
  enum class Presence { kRequired, kOptional, kDefaulted };
  struct Field {
    std::string_view key;
    Presence presence;
    std::function<ReadStatus(Reader&)> read;
    bool seen = false;
  };
  Record& add(std::string_view key, Presence presence, std::function<ReadStatus(Reader&)> read) {
    fields_.push_back(Field{key, presence, std::move(read)});
    return *this;
  }
  ReadStatus read_object();
  ReadStatus read_array();
  ReadStatus read_field_value(Field& field);

  Reader& reader_;
  std::string expecting_;
  std::vector<Field> fields_;
};

inline Record Reader::record(std::string_view expecting) { return Record(*this, expecting); }

// ---- Decoders of the standard kinds ------------------------------------------------

template <>
struct Decode<std::string> {
  static ReadStatus read(Reader& r, std::string& out) { return r.string(out); }
};

template <>
struct Decode<bool> {
  static ReadStatus read(Reader& r, bool& out) { return r.boolean(out); }
};

template <>
struct Decode<double> {
  static ReadStatus read(Reader& r, double& out) { return r.floating(out); }
};

template <>
struct Decode<Value> {
  static ReadStatus read(Reader& r, Value& out) { return r.any(out); }
};

namespace detail {
template <typename T>
constexpr std::string_view integer_name();
template <>
constexpr std::string_view integer_name<uint8_t>() {
  return "u8";
}
template <>
constexpr std::string_view integer_name<uint16_t>() {
  return "u16";
}
template <>
constexpr std::string_view integer_name<uint32_t>() {
  return "u32";
}
template <>
constexpr std::string_view integer_name<unsigned long>() {
  return "u64";
}
template <>
constexpr std::string_view integer_name<int8_t>() {
  return "i8";
}
template <>
constexpr std::string_view integer_name<int16_t>() {
  return "i16";
}
template <>
constexpr std::string_view integer_name<int32_t>() {
  return "i32";
}
template <>
constexpr std::string_view integer_name<long>() {
  return "i64";
}
template <>
constexpr std::string_view integer_name<unsigned long long>() {
  return "u64";
}
template <>
constexpr std::string_view integer_name<long long>() {
  return "i64";
}
}  // namespace detail

template <typename T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static ReadStatus read(Reader& r, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      uint64_t v = 0;
      auto read = r.unsigned_integer(v, std::numeric_limits<T>::max(), detail::integer_name<T>());
      if (read) out = static_cast<T>(v);
      return read;
    } else {
      int64_t v = 0;
      auto read =
          r.signed_integer(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::integer_name<T>());
      if (read) out = static_cast<T>(v);
      return read;
    }
  }
};

// null gives no value; anything else reads as T.
template <typename T>
struct Decode<std::optional<T>> {
  static ReadStatus read(Reader& r, std::optional<T>& out) {
    if (r.at_null()) {
      out.reset();
      return r.null();
    }
    T value{};
    if (auto read = Decode<T>::read(r, value); !read) return read;
    out = std::move(value);
    return {};
  }
};

template <typename T>
struct Decode<std::vector<T>> {
  static ReadStatus read(Reader& r, std::vector<T>& out) {
    out.clear();
    return r.sequence("a sequence", [&out](Reader& element) {
      T value{};
      if (auto read = Decode<T>::read(element, value); !read) return read;
      out.push_back(std::move(value));
      return ReadStatus{};
    });
  }
};

// Object with text keys; a repeated key keeps the last value.
template <typename T>
struct Decode<std::map<std::string, T>> {
  static ReadStatus read(Reader& r, std::map<std::string, T>& out) {
    out.clear();
    return r.map("a map", [&out](Reader& entry, std::string key) {
      T value{};
      if (auto read = Decode<T>::read(entry, value); !read) return read;
      out.insert_or_assign(std::move(key), std::move(value));
      return ReadStatus{};
    });
  }
};

}  // namespace vorn::json
