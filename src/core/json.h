#pragma once
// JSON values, writing, and the strict reader every record and command argument goes through.
//
// Values are nlohmann's ordered_json (key order is kept as inserted). Reading never uses
// nlohmann's parser: the reader below walks the text itself so that its failure texts and
// positions are the ones pages, logs and stored files see ("invalid type: integer `5`,
// expected a string at line 2 column 9", "missing field `id` at line 4 column 1", ...).
//
// Two entry points:
//   json::decode<T>(text)         one whole document; messages end with " at line L column C"
//   json::decode_value<T>(value)  an already parsed value (command arguments); no position
// Both use the same Decode<T> rules, so a record reads the same from a file and from a page.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json_reader.h"
#include "src/core/result.h"

namespace vorn::json {

// Exactly one JSON document with white space around it allowed. Duplicate keys are kept
// once (the last value at the first key's place); records that must refuse repeated keys
// read the text through decode<T> instead.
Result<Value> parse_strict(std::string_view text);

// The writers below are the one way text leaves the program as JSON (replies, events, the
// devshell's lines, stored files): a string that is not valid UTF-8 is written with each
// invalid part as U+FFFD. Such text is for showing only; a path that went through it names
// another file and is never used as a path again.
//
// Two-space indented form of stored files: `"key": value`, empty containers as [] and {},
// no newline after the last brace. Floats are written in their shortest round-trip form
// with a fraction or exponent (12.0, 1e300); non-ASCII text is written as UTF-8.
std::string to_pretty(const Value& value);
// Compact form of replies and events: no white space at all.
std::string to_compact(const Value& value);

// Command argument readers (no position in the messages).
Result<std::string> read_string(const Value& value);
Result<bool> read_bool(const Value& value);
Result<uint64_t> read_u64(const Value& value);
Result<int64_t> read_i64(const Value& value);
// null gives no value; anything else must read as the kind.
Result<std::optional<int64_t>> read_optional_i64(const Value& value);
Result<std::optional<std::string>> read_optional_string(const Value& value);
Result<std::optional<bool>> read_optional_bool(const Value& value);
// Array of integers 0..255 ("invalid value: integer `256`, expected u8").
Result<std::vector<uint8_t>> read_bytes(const Value& value);
Result<std::vector<std::string>> read_string_list(const Value& value);
// Object whose values are strings; a repeated key keeps the last value.
Result<std::map<std::string, std::string>> read_string_map(const Value& value);

// ---- Decoding through the strict reader -----------------------------------------

// A key that an object of a parsed document held more than once, which the parsed value keeps
// once (with its last value): `at` is the JSON pointer of the object ("" for the value
// itself), `key` the key.
struct RepeatedKey {
  std::string at;
  std::string key;
  bool operator==(const RepeatedKey&) const = default;
};

// The JSON pointer of the member `key` of the object at `at`.
std::string pointer_to(std::string_view at, std::string_view key);
// The repeats inside the value at pointer `at`, relative to it.
std::vector<RepeatedKey> repeats_under(const std::vector<RepeatedKey>& repeats, std::string_view at);

namespace detail {
// Writes `value` compactly so the text reader can walk it; each repeated key is written twice
// where it first stood, so that a record that names it refuses it as it would in the text sent.
std::string text_of(const Value& value, const std::vector<RepeatedKey>& repeats = {});
}  // namespace detail

template <typename T>
Result<T> decode(std::string_view text) {
  Reader reader(text, Reader::Positions::kReport);
  T out{};
  if (auto read = reader.document(out); !read) return fail(read.error().text());
  return out;
}

template <typename T>
Result<T> decode_value(const Value& value, const std::vector<RepeatedKey>& repeats = {}) {
  std::string text = detail::text_of(value, repeats);
  Reader reader(text, Reader::Positions::kOmit);
  T out{};
  if (auto read = reader.document(out); !read) return fail(read.error().text());
  return out;
}

}  // namespace vorn::json
