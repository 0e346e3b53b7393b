#pragma once
// One description of a record's fields, read by both its writer and its reader, so that a
// stored file and the record that reads it can never list different keys.
//
//   template <> struct json::Fields<Participant> {
//     static constexpr auto list = json::fields("struct Participant",  // the reader's name for it
//                                               json::required("id", &Participant::id),
//                                               json::required("label", &Participant::label));
//   };
//   json::Value Participant::to_json() const { return json::write_fields(*this); }
//   // A record with a table reads through it (Decode<Participant> needs no code of its own).
//
// Writing: keys in the table's order; an `optional` field (a std::optional member) is left out
// when it holds nothing, a field `written_if` a condition is left out when the condition is
// false, every other field is always written. Values: a record with a table as an object, an
// enumeration as its to_text() (found beside the enumeration), a type with to_json() through
// it, a vector as an array, anything else as nlohmann writes it.
//
// Reading: the strict reader's record (json_reader.h) with the fields in the table's order:
// `required` must be there, `optional` may be missing or null, `defaulted` may be missing.
// The order also gives the array form of the record and which missing key is named first.
//
// A field names its member by member pointer, or a member of a member by nested().
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "src/core/json_reader.h"

namespace vorn::json {

// Specialised per record with `static constexpr auto list = fields(...)`.
template <typename T>
struct Fields;

enum class Presence { kRequired, kOptional, kDefaulted };

namespace detail {
struct AlwaysWritten {
  template <typename T>
  constexpr bool operator()(const T&) const {
    return true;
  }
};
}  // namespace detail

template <Presence P, typename Access, typename WrittenIf = detail::AlwaysWritten>
struct Field {
  static constexpr Presence presence = P;
  std::string_view key;
  Access access;
  WrittenIf written_if{};

  // The same field, written only when `condition(record)` holds (it is read as it was).
  template <typename Condition>
  constexpr Field<P, Access, Condition> written_when(Condition condition) const {
    return {key, access, condition};
  }
};

template <typename Access>
constexpr Field<Presence::kRequired, Access> required(std::string_view key, Access access) {
  return {key, access};
}
template <typename Access>
constexpr Field<Presence::kOptional, Access> optional(std::string_view key, Access access) {
  return {key, access};
}
template <typename Access>
constexpr Field<Presence::kDefaulted, Access> defaulted(std::string_view key, Access access) {
  return {key, access};
}

// The member `inner` of the member `outer`, for a field stored flat.
template <typename Outer, typename Inner>
struct Nested {
  Outer outer;
  Inner inner;
  template <typename T>
  constexpr auto& operator()(T& record) const {
    return std::invoke(inner, std::invoke(outer, record));
  }
};
template <typename Outer, typename Inner>
constexpr Nested<Outer, Inner> nested(Outer outer, Inner inner) {
  return {outer, inner};
}

template <typename... F>
struct FieldList {
  std::string_view name;  // "struct Name", as the reader's texts name the record
  std::tuple<F...> items;
};

template <typename... F>
constexpr FieldList<F...> fields(std::string_view name, F... items) {
  return {name, std::tuple<F...>(items...)};
}

template <typename T>
concept Described = requires {
  Fields<T>::list;
};

template <Described T>
Value write_fields(const T& record);

namespace detail {
template <typename T>
constexpr bool is_vector = false;
template <typename T>
constexpr bool is_vector<std::vector<T>> = true;
}  // namespace detail

template <typename T>
Value to_value(const T& value) {
  if constexpr (Described<T>) {
    return write_fields(value);
  } else if constexpr (std::is_enum_v<T>) {
    return std::string(to_text(value));
  } else if constexpr (requires { value.to_json(); }) {
    return value.to_json();
  } else if constexpr (detail::is_vector<T>) {
    Value array = Value::array();
    for (const auto& item : value) array.push_back(to_value(item));
    return array;
  } else {
    return Value(value);
  }
}

template <Described T>
Value write_fields(const T& record) {
  Value object = Value::object();
  auto put = [&](const auto& field) {
    if (!field.written_if(record)) return;
    constexpr Presence presence = std::remove_cvref_t<decltype(field)>::presence;
    const auto& member = std::invoke(field.access, record);
    if constexpr (presence == Presence::kOptional) {
      if (member) object[std::string(field.key)] = to_value(*member);
    } else {
      object[std::string(field.key)] = to_value(member);
    }
  };
  std::apply([&](const auto&... items) { (put(items), ...); }, Fields<T>::list.items);
  return object;
}

template <Described T>
ReadStatus read_fields(Reader& reader, T& record) {
  Record fields = reader.record(Fields<T>::list.name);
  auto add = [&](const auto& field) {
    constexpr Presence presence = std::remove_cvref_t<decltype(field)>::presence;
    auto& member = std::invoke(field.access, record);
    if constexpr (presence == Presence::kRequired) {
      fields.required(field.key, member);
    } else if constexpr (presence == Presence::kOptional) {
      fields.optional(field.key, member);
    } else {
      fields.defaulted(field.key, member);
    }
  };
  std::apply([&](const auto&... items) { (add(items), ...); }, Fields<T>::list.items);
  return fields.read();
}

// A record with a table needs no reader of its own.
template <Described T>
struct Decode<T> {
  static ReadStatus read(Reader& reader, T& out) { return read_fields(reader, out); }
};

// An enumeration written as one of `names`, the value being its index there.
template <typename E, std::size_t N>
ReadStatus read_enum(Reader& reader, E& out, const std::array<std::string_view, N>& names) {
  std::size_t index = 0;
  auto read = reader.variant(index, names);
  if (read) out = static_cast<E>(index);
  return read;
}

}  // namespace vorn::json
