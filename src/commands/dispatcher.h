#pragma once
// The dispatcher of the page's named commands: one declarative table (command_table.cpp)
// gives each command its arguments with their kinds and order, whether it runs at once on
// the UI thread or as a task on the runtime, what it gets injected and what it replies.
//
// Arguments are read by the strict reader before any body runs; a failing argument is the
// reply "invalid args `{key}` for command `{name}`: {cause}" and later arguments are not
// looked at. Every recognised call gets exactly one reply. A row whose serving module is
// not in the program yet has no body: the call is then not recognised and the shell answers
// "Command {} not found", as for an unknown name.
#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/json.h"
#include "src/core/result.h"
#include "src/host/app.h"

namespace vorn::commands {

enum class Runs { AtOnce, Task };
// The value a body gets besides its keyed arguments.
enum class Gets { Nothing, Handle, Window };
enum class ReplyKind { Null, Json, Bytes };

enum class ArgKind {
  Text,       // string
  Boolean,    // true or false
  U64,        // non-negative integer fitting 64 bits
  OptI64,     // integer fitting signed 64 bits, or null/absent
  OptText,    // string, or null/absent
  OptBool,    // boolean, or null/absent
  OptJson,    // any value; null/absent gives none
  ByteArray,  // array of 0..255, or the compact attachment form
  TextList,   // array of strings
  TextMap,    // object whose values are strings
  Record,     // an object read by the row's record reader
};

// Reads a record argument; the error is the reader's message.
using RecordReader = Result<std::any> (*)(const json::Value& value);

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  RecordReader record = nullptr;  // ArgKind::Record only
};

using ArgValue = std::variant<std::monostate, std::string, bool, uint64_t, std::optional<int64_t>,
                              std::optional<std::string>, std::optional<bool>, std::optional<json::Value>,
                              std::vector<uint8_t>, std::vector<std::string>, std::map<std::string, std::string>,
                              std::any>;

// One call as its body sees it: the injected values and the arguments by position.
// Lives until the body has finished (for a task, in the task's frame).
class Call {
 public:
  Call(host::App& app, std::string window_label, std::vector<ArgValue> args)
      : app_(app), window_label_(std::move(window_label)), args_(std::move(args)) {}

  host::App& app() const { return app_; }
  // The calling window's label (the injected window of Gets::Window).
  const std::string& window_label() const { return window_label_; }

  const std::string& text(size_t i) const { return std::get<std::string>(args_.at(i)); }
  bool boolean(size_t i) const { return std::get<bool>(args_.at(i)); }
  uint64_t u64(size_t i) const { return std::get<uint64_t>(args_.at(i)); }
  std::optional<int64_t> opt_i64(size_t i) const { return std::get<std::optional<int64_t>>(args_.at(i)); }
  const std::optional<std::string>& opt_text(size_t i) const {
    return std::get<std::optional<std::string>>(args_.at(i));
  }
  std::optional<bool> opt_bool(size_t i) const { return std::get<std::optional<bool>>(args_.at(i)); }
  const std::optional<json::Value>& opt_json(size_t i) const {
    return std::get<std::optional<json::Value>>(args_.at(i));
  }
  const std::vector<uint8_t>& bytes(size_t i) const { return std::get<std::vector<uint8_t>>(args_.at(i)); }
  std::vector<uint8_t> take_bytes(size_t i) { return std::move(std::get<std::vector<uint8_t>>(args_.at(i))); }
  const std::vector<std::string>& text_list(size_t i) const {
    return std::get<std::vector<std::string>>(args_.at(i));
  }
  const std::map<std::string, std::string>& text_map(size_t i) const {
    return std::get<std::map<std::string, std::string>>(args_.at(i));
  }
  template <typename T>
  const T& record(size_t i) const {
    return std::any_cast<const T&>(std::get<std::any>(args_.at(i)));
  }

 private:
  host::App& app_;
  std::string window_label_;
  std::vector<ArgValue> args_;
};

// What a body answers: a JSON value (null for "no result") or raw bytes.
using Answer = std::variant<json::Value, host::Bytes>;
using AtOnceBody = Result<Answer> (*)(Call& call);
using TaskBody = boost::asio::awaitable<Result<Answer>> (*)(Call& call);

struct CommandSpec {
  std::string_view name;
  Gets gets = Gets::Nothing;
  std::vector<ArgSpec> args;
  ReplyKind reply = ReplyKind::Null;
  Runs runs = Runs::AtOnce;
  AtOnceBody at_once = nullptr;  // Runs::AtOnce
  TaskBody task = nullptr;       // Runs::Task
  // The module that serves the command while it has no body yet.
  std::string_view waiting_for;

  bool wired() const { return runs == Runs::AtOnce ? at_once != nullptr : task != nullptr; }
};

// The 73 commands of the program, in the order of their subsystems.
const std::vector<CommandSpec>& command_table();
// The row of `name` (exact bytes), or nullptr.
const CommandSpec* find_command(std::string_view name);

// Reads one argument by the rules above; the error is the whole failure reply.
Result<ArgValue> read_argument(const host::Invocation& invocation, const ArgSpec& spec);
// Reads a row's arguments in order; the first failure wins.
Result<std::vector<ArgValue>> read_arguments(const host::Invocation& invocation, const CommandSpec& spec);

// The shell's command handler: true when the name is a wired command, which then owns the
// reply and answers it exactly once (at once, or when its task ends). UI thread.
bool invoke_handler(host::App& app, host::Invocation& invocation, host::Reply& reply);

// Helpers for bodies.
inline Result<Answer> null_answer() { return Answer(json::Value(nullptr)); }
inline Result<Answer> answer_of(const Status& status) {
  if (!status) return fail(status.error());
  return null_answer();
}

}  // namespace vorn::commands
