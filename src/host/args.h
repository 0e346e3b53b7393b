#pragma once
// The one argument reader of page calls: the program's commands, the host's facility
// commands and the test commands all read their keyed arguments through it, so a page sees
// the same failure texts from each.
//
// A command's arguments are a small struct with a static `keys()` naming each member's key
// in reading order:
//
//   struct RenameArgs {
//     std::string id;
//     std::string title;
//     static constexpr auto keys() { return std::tuple{key("id", &RenameArgs::id), key("title", &RenameArgs::title)}; }
//   };
//
// The member's type decides how its value is read (see ArgType below); a type that is none
// of the listed ones is a record, read by its json::Decode rules. Optional members
// (std::optional<...>) have no value when the key is missing or holds null.
//
// Failures are "invalid args `{key}` for command `{command}`: {cause}", the cause being
// "command {command} missing required key {key}", "command {command} expected a value for
// key {key} but the IPC call used a bytes payload", or the strict reader's message. The
// first failing key wins; later keys are not looked at. Keys no member names are ignored; a
// key a member names that the call sent twice fails with "duplicate field `{key}`", at the top
// and inside a record alike.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "src/core/json.h"
#include "src/core/result.h"
#include "src/host/ipc.h"

namespace vorn::host {

enum class ArgKind {
  kText,       // string
  kBoolean,    // true or false
  kU64,        // non-negative integer fitting 64 bits
  kOptI64,     // integer fitting signed 64 bits, or null/absent
  kOptText,    // string, or null/absent
  kOptBool,    // boolean, or null/absent
  kOptJson,    // any value; null/absent gives none
  kByteArray,  // array of 0..255, or the compact attachment form
  kTextList,   // array of strings
  kTextMap,    // object whose values are strings
  kRecord,     // an object read by the member type's json::Decode rules
};

// One key of an argument struct: the key the page sends and the member it fills.
template <typename S, typename T>
struct Key {
  std::string_view name;
  T S::*member;
};
template <typename S, typename T>
constexpr Key<S, T> key(std::string_view name, T S::*member) {
  return {name, member};
}

// How a member type is read. Each: `kind`, whether it is `optional`, and `read`.
template <typename T>
struct ArgType {
  static constexpr ArgKind kind = ArgKind::kRecord;
  static constexpr bool optional = false;
  static Result<T> read(const Json& value, const Invocation&) { return json::decode_value<T>(value); }
};
template <>
struct ArgType<std::string> {
  static constexpr ArgKind kind = ArgKind::kText;
  static constexpr bool optional = false;
  static Result<std::string> read(const Json& value, const Invocation&) { return json::read_string(value); }
};
template <>
struct ArgType<bool> {
  static constexpr ArgKind kind = ArgKind::kBoolean;
  static constexpr bool optional = false;
  static Result<bool> read(const Json& value, const Invocation&) { return json::read_bool(value); }
};
template <>
struct ArgType<uint64_t> {
  static constexpr ArgKind kind = ArgKind::kU64;
  static constexpr bool optional = false;
  static Result<uint64_t> read(const Json& value, const Invocation&) { return json::read_u64(value); }
};
template <>
struct ArgType<std::optional<int64_t>> {
  static constexpr ArgKind kind = ArgKind::kOptI64;
  static constexpr bool optional = true;
  static Result<std::optional<int64_t>> read(const Json& value, const Invocation&) {
    return json::read_optional_i64(value);
  }
};
template <>
struct ArgType<std::optional<std::string>> {
  static constexpr ArgKind kind = ArgKind::kOptText;
  static constexpr bool optional = true;
  static Result<std::optional<std::string>> read(const Json& value, const Invocation&) {
    return json::read_optional_string(value);
  }
};
template <>
struct ArgType<std::optional<bool>> {
  static constexpr ArgKind kind = ArgKind::kOptBool;
  static constexpr bool optional = true;
  static Result<std::optional<bool>> read(const Json& value, const Invocation&) {
    return json::read_optional_bool(value);
  }
};
template <>
struct ArgType<std::optional<Json>> {
  static constexpr ArgKind kind = ArgKind::kOptJson;
  static constexpr bool optional = true;
  static Result<std::optional<Json>> read(const Json& value, const Invocation&) {
    return value.is_null() ? std::optional<Json>() : std::optional<Json>(value);
  }
};
template <>
struct ArgType<Bytes> {
  static constexpr ArgKind kind = ArgKind::kByteArray;
  static constexpr bool optional = false;
  static Result<Bytes> read(const Json& value, const Invocation& invocation) {
    return read_bytes_value(value, invocation);
  }
};
template <>
struct ArgType<std::vector<std::string>> {
  static constexpr ArgKind kind = ArgKind::kTextList;
  static constexpr bool optional = false;
  static Result<std::vector<std::string>> read(const Json& value, const Invocation&) {
    return json::read_string_list(value);
  }
};
template <>
struct ArgType<std::map<std::string, std::string>> {
  static constexpr ArgKind kind = ArgKind::kTextMap;
  static constexpr bool optional = false;
  static Result<std::map<std::string, std::string>> read(const Json& value, const Invocation&) {
    return json::read_string_map(value);
  }
};

// Reads the value of `key` into `out` by the rules above.
template <typename T>
Status read_key(const Invocation& invocation, std::string_view command, std::string_view key, T& out) {
  auto failure = [&](const std::string& cause) {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause));
  };
  if (invocation.has_raw_body())
    return failure(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key));
  const Json* value = invocation.arg(key);
  if (!value) {
    if constexpr (ArgType<T>::optional) {
      out = T();
      return ok();
    } else {
      return failure(fmt::format("command {} missing required key {}", command, key));
    }
  }
  // The parsed arguments keep a repeated key once; the call as sent named it twice.
  for (const json::RepeatedKey& repeat : invocation.repeated_keys)
    if (repeat.at.empty() && repeat.key == key) return failure(fmt::format("duplicate field `{}`", key));
  Result<T> read = [&] {
    if constexpr (ArgType<T>::kind == ArgKind::kRecord)
      return json::decode_value<T>(*value, json::repeats_under(invocation.repeated_keys, json::pointer_to("", key)));
    else
      return ArgType<T>::read(*value, invocation);
  }();
  if (!read) return failure(read.error());
  out = std::move(*read);
  return ok();
}

// The key of `T` read on its own (facility commands that read keys one by one).
template <typename T>
Result<T> read_key(const Invocation& invocation, std::string_view command, std::string_view key) {
  T out{};
  if (auto read = read_key(invocation, command, key, out); !read) return fail(read.error());
  return out;
}

// Reads every key of the argument struct `S` in the order of its keys().
template <typename S>
Result<S> read_args(const Invocation& invocation, std::string_view command) {
  S out{};
  Status status = ok();
  std::apply(
      [&](const auto&... keys) {
        (void)((status = read_key(invocation, command, keys.name, out.*keys.member)) && ...);
      },
      S::keys());
  if (!status) return fail(status.error());
  return out;
}

// The keys of `S` and their kinds, in reading order (for tables and their tests).
struct ArgKey {
  std::string_view key;
  ArgKind kind;
};
template <typename S>
std::vector<ArgKey> arg_keys() {
  std::vector<ArgKey> out;
  std::apply(
      [&](const auto&... keys) {
        (out.push_back({keys.name, ArgType<std::remove_cvref_t<decltype(std::declval<S&>().*keys.member)>>::kind}),
         ...);
      },
      S::keys());
  return out;
}

// The argument struct of a command without keyed arguments.
struct NoArgs {
  static constexpr auto keys() { return std::tuple{}; }
};

}  // namespace vorn::host
