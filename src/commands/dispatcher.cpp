#include "src/commands/dispatcher.h"

#include <map>

#include <fmt/format.h>

#include "src/core/log.h"
#include "src/core/runtime.h"

namespace vorn::commands {

namespace {

using host::Invocation;

std::string_view kind_name(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kNull:
      return "null";
    case ReplyKind::kJson:
      return "a JSON value";
    case ReplyKind::kBytes:
      return "raw bytes";
  }
  return "?";
}

std::string_view answer_name(const Answer& answer) {
  if (std::holds_alternative<host::Bytes>(answer)) return "raw bytes";
  if (std::holds_alternative<JsonText>(answer)) return "JSON text";
  return std::get<json::Value>(answer).is_null() ? "null" : "a JSON value";
}

void send(host::Reply& reply, const CommandRow& spec, Result<Answer> answer) {
  if (!answer) return reply->error(std::move(answer.error()));
  if (!answer_fits(spec.reply, *answer)) {
    // A body answering another kind than its row is a fault here, not the page's: the page
    // would misread it, so it gets an error it can show instead.
    std::string text = fmt::format("command `{}` answered {} where its reply is {}", spec.name, answer_name(*answer),
                                   kind_name(spec.reply));
    log_error("commands: ", text);
    return reply->error(std::move(text));
  }
  if (auto* bytes = std::get_if<host::Bytes>(&*answer)) return reply->bytes(std::move(*bytes));
  if (auto* text = std::get_if<JsonText>(&*answer)) return reply->json_text(std::move(text->text));
  reply->json(std::move(std::get<json::Value>(*answer)));
}

// A task owns its call: the invocation and the reply slot live in its frame.
asio::awaitable<void> run_task(host::App& app, const Services& services, const CommandRow& spec, Invocation invocation,
                               host::Reply reply) {
  Call call(app, services, invocation);
  Result<Answer> answer;
  std::exception_ptr fault;
  try {
    answer = co_await spec.task(call);
  } catch (...) {
    fault = std::current_exception();
  }
  // An exception that escaped the body becomes this call's reply; it never ends the process.
  if (fault) {
    host::answer_fault(*reply, spec.name, fault);
    co_return;
  }
  send(reply, spec, std::move(answer));
}

// The body of a kInOrder row, once its place's turn came. The reply goes before the place is
// left, so the answers come in call order too.
asio::awaitable<void> run_in_order(host::App& app, const Services& services, const CommandRow& spec,
                                   Invocation invocation, host::Reply reply, CallOrder::Place place) {
  co_await place.turn();
  Call call(app, services, invocation);
  Result<Answer> answer;
  std::exception_ptr fault;
  auto body = [&spec, &call, &answer, &fault] {
    try {
      answer = spec.at_once(call);
    } catch (...) {
      fault = std::current_exception();
    }
  };
  co_await app.runtime().blocking(body);
  if (fault) {
    host::answer_fault(*reply, spec.name, fault);
  } else {
    send(reply, spec, std::move(answer));
  }
  place.leave();
}

}  // namespace

bool answer_fits(ReplyKind kind, const Answer& answer) {
  switch (kind) {
    case ReplyKind::kNull:
      return std::holds_alternative<json::Value>(answer) && std::get<json::Value>(answer).is_null();
    case ReplyKind::kJson:
      return std::holds_alternative<json::Value>(answer) || std::holds_alternative<JsonText>(answer);
    case ReplyKind::kBytes:
      return std::holds_alternative<host::Bytes>(answer);
  }
  return false;
}

const CommandRow* find_command(std::string_view name) {
  static const std::map<std::string_view, const CommandRow*> by_name = [] {
    std::map<std::string_view, const CommandRow*> out;
    for (const CommandRow& spec : command_table()) out.emplace(spec.name, &spec);
    return out;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

void run_row(host::App& app, const Services& services, const CommandRow& spec, Invocation& invocation,
             host::Reply& reply) {
  if (spec.runs == Runs::kAtOnce) {
    Call call(app, services, invocation);
    Result<Answer> answer;
    try {
      answer = spec.at_once(call);
    } catch (...) {
      return host::answer_fault(*reply, spec.name, std::current_exception());
    }
    return send(reply, spec, std::move(answer));
  }
  if (spec.runs == Runs::kInOrder) {
    // The place is taken here, on the UI thread as the call comes: that is the call order.
    CallOrder::Place place = services.file_work->take();
    app.runtime().spawn(run_in_order(app, services, spec, std::move(invocation), reply, std::move(place)),
                        std::string(spec.name));
    return;
  }
  app.runtime().spawn(run_task(app, services, spec, std::move(invocation), reply), std::string(spec.name));
}

bool invoke_handler(host::App& app, const Services& services, Invocation& invocation, host::Reply& reply) {
  const CommandRow* spec = find_command(invocation.command);
  if (!spec) return false;
  run_row(app, services, *spec, invocation, reply);
  return true;
}

}  // namespace vorn::commands
