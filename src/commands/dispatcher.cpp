#include "src/commands/dispatcher.h"

#include <fmt/format.h>

#include "src/core/runtime.h"

namespace vorn::commands {

namespace {

using host::Invocation;

// The value of a present key, read as its kind; the error is the reader's cause.
Result<ArgValue> read_kind(const Invocation& invocation, const ArgSpec& spec, const json::Value& value) {
  auto lift = [](auto read) -> Result<ArgValue> {
    if (!read) return fail(read.error());
    return ArgValue(std::move(*read));
  };
  switch (spec.kind) {
    case ArgKind::Text: return lift(json::read_string(value));
    case ArgKind::Boolean: return lift(json::read_bool(value));
    case ArgKind::U64: return lift(json::read_u64(value));
    case ArgKind::OptI64: return lift(json::read_optional_i64(value));
    case ArgKind::OptText: return lift(json::read_optional_string(value));
    case ArgKind::OptBool: return lift(json::read_optional_bool(value));
    case ArgKind::OptJson:
      return ArgValue(value.is_null() ? std::optional<json::Value>() : std::optional<json::Value>(value));
    case ArgKind::ByteArray: return lift(host::read_bytes_value(value, invocation));
    case ArgKind::TextList: return lift(json::read_string_list(value));
    case ArgKind::TextMap: return lift(json::read_string_map(value));
    case ArgKind::Record: return lift(spec.record(value));
  }
  return fail("unknown argument kind");
}

// The value an optional argument has when its key is missing.
ArgValue absent_value(ArgKind kind) {
  switch (kind) {
    case ArgKind::OptI64: return std::optional<int64_t>();
    case ArgKind::OptText: return std::optional<std::string>();
    case ArgKind::OptBool: return std::optional<bool>();
    case ArgKind::OptJson: return std::optional<json::Value>();
    default: return std::monostate();
  }
}

bool is_optional(ArgKind kind) {
  return kind == ArgKind::OptI64 || kind == ArgKind::OptText || kind == ArgKind::OptBool || kind == ArgKind::OptJson;
}

void send(host::Reply& reply, Result<Answer> answer) {
  if (!answer) return reply->error(std::move(answer.error()));
  if (auto* bytes = std::get_if<host::Bytes>(&*answer)) return reply->bytes(std::move(*bytes));
  reply->json(std::move(std::get<json::Value>(*answer)));
}

// A task owns its call: the invocation, the reply slot and the parsed arguments.
asio::awaitable<void> run_task(host::App& app, const CommandSpec& spec, Invocation invocation, host::Reply reply) {
  auto args = read_arguments(invocation, spec);
  if (!args) {
    reply->error(std::move(args.error()));
    co_return;
  }
  Call call(app, invocation.window_label, std::move(*args));
  send(reply, co_await spec.task(call));
}

}  // namespace

Result<ArgValue> read_argument(const Invocation& invocation, const ArgSpec& spec) {
  const std::string& command = invocation.command;
  auto failure = [&](std::string cause) {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", spec.key, command, cause));
  };
  if (invocation.has_raw_body())
    return failure(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                               spec.key));
  const json::Value* value = invocation.arg(spec.key);
  if (!value) {
    if (is_optional(spec.kind)) return absent_value(spec.kind);
    return failure(fmt::format("command {} missing required key {}", command, spec.key));
  }
  auto read = read_kind(invocation, spec, *value);
  if (!read) return failure(std::move(read.error()));
  return read;
}

Result<std::vector<ArgValue>> read_arguments(const Invocation& invocation, const CommandSpec& spec) {
  std::vector<ArgValue> values;
  values.reserve(spec.args.size());
  for (const ArgSpec& arg : spec.args) {
    auto value = read_argument(invocation, arg);
    if (!value) return fail(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

const CommandSpec* find_command(std::string_view name) {
  static const std::map<std::string_view, const CommandSpec*> by_name = [] {
    std::map<std::string_view, const CommandSpec*> out;
    for (const CommandSpec& spec : command_table()) out.emplace(spec.name, &spec);
    return out;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

bool invoke_handler(host::App& app, Invocation& invocation, host::Reply& reply) {
  const CommandSpec* spec = find_command(invocation.command);
  if (!spec || !spec->wired()) return false;
  if (spec->runs == Runs::AtOnce) {
    auto args = read_arguments(invocation, *spec);
    if (!args) {
      reply->error(std::move(args.error()));
      return true;
    }
    Call call(app, invocation.window_label, std::move(*args));
    send(reply, spec->at_once(call));
    return true;
  }
  app.runtime().spawn(run_task(app, *spec, std::move(invocation), reply), std::string(spec->name));
  return true;
}

}  // namespace vorn::commands
