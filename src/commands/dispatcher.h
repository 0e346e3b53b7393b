#pragma once
// The dispatcher of the page's named commands: one declarative table (command_table.cpp,
// which lists the rows of each subsystem's *_rows.cpp) gives each command its argument struct, whether it runs at once
// on the UI thread or as a task on the runtime and what it replies. Every body gets the whole
// call (Call: the application, the services, the calling window) besides its arguments.
//
// Arguments are read by key into the row's struct (src/host/args.h) before any body runs; a
// failing argument is the reply "invalid args `{key}` for command `{name}`: {cause}" and
// later arguments are not looked at. Every recognised call gets exactly one reply, and the
// reply is checked against the row's reply kind: a body that returns another kind is a fault
// of the program, logged and answered as an error instead; so is an exception that escapes a
// body ("command `{name}` failed: {what}", at once or as a task).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/core/json.h"
#include "src/core/result.h"
#include "src/host/app.h"
#include "src/host/args.h"
#include "src/services/services.h"

namespace vorn::commands {

using host::ArgKey;
using host::ArgKind;

// Where a row's body runs:
//   kAtOnce   on the UI thread, inside the call, before the shell goes on: every window, the
//             tray and the menus wait for it. Only for a body that touches no file, or only
//             a small file of settings or a lookup; a body that writes, syncs, moves, removes
//             or reads whole the store's files (audio, notes, records) never runs here.
//   kInOrder  a synchronous body on the blocking pool, in the order the calls came among all
//             kInOrder rows (Services::file_work): the store's file work, kept off the UI
//             thread and still answered in call order, so a discard asked for after a write
//             of the same recording runs after it.
//   kTask     a coroutine on the runtime, in parallel with everything else.
// The table's test (dispatcher_test.cpp) names the rows that may run at once and refuses a
// new one until it is listed there with its reason.
enum class Runs { kAtOnce, kInOrder, kTask };
enum class ReplyKind { kNull, kJson, kBytes };

// One call as its body sees it: the application, the program's services and the calling
// window. The arguments come to the body separately, as its row's struct. Lives until the
// body has finished (for a task, in the task's frame).
class Call {
 public:
  Call(host::App& app, const Services& services, const host::Invocation& invocation)
      : app_(app), services_(services), invocation_(invocation) {}

  host::App& app() const { return app_; }
  const Services& services() const { return services_; }
  // The calling window's label.
  const std::string& window_label() const { return invocation_.window_label; }
  const host::Invocation& invocation() const { return invocation_; }

 private:
  host::App& app_;
  const Services& services_;
  const host::Invocation& invocation_;
};

// A JSON reply the body wrote itself, in json::to_compact's form: a large reply put together
// from texts kept between calls travels as it stands.
struct JsonText {
  std::string text;
};
// What a body returns: a JSON value (null for "no result"), JSON text, or raw bytes.
using Answer = std::variant<json::Value, host::Bytes, JsonText>;
// A row's reading of its arguments followed by its body.
using AtOnceRun = std::function<Result<Answer>(Call& call)>;
using TaskRun = std::function<boost::asio::awaitable<Result<Answer>>(Call& call)>;

struct CommandRow {
  std::string_view name;
  std::vector<ArgKey> args;  // the keys of the row's struct, in reading order
  ReplyKind reply = ReplyKind::kNull;
  Runs runs = Runs::kAtOnce;
  AtOnceRun at_once;  // Runs::kAtOnce and Runs::kInOrder
  TaskRun task;       // Runs::kTask

  // Whether the row has its body (every row of the table has; the table's test checks it).
  bool wired() const { return runs == Runs::kTask ? bool(task) : bool(at_once); }
};

// The row builders of the table. `Args` is the row's argument struct; the body gets it
// after every key was read, and may move from it.
template <typename Args>
using AtOnceBody = Result<Answer> (*)(Call& call, Args& args);
template <typename Args>
using TaskBody = boost::asio::awaitable<Result<Answer>> (*)(Call& call, Args& args);

namespace detail {
template <typename Args>
boost::asio::awaitable<Result<Answer>> run_task_body(Call& call, TaskBody<Args> body) {
  auto read = host::read_args<Args>(call.invocation(), call.invocation().command);
  if (!read) co_return fail(std::move(read.error()));
  Args args = std::move(*read);
  Result<Answer> answer = co_await body(call, args);
  co_return answer;
}
}  // namespace detail

template <typename Args>
CommandRow at_once_row(std::string_view name, ReplyKind reply, std::type_identity_t<AtOnceBody<Args>> body) {
  AtOnceRun run = [body](Call& call) -> Result<Answer> {
    auto args = host::read_args<Args>(call.invocation(), call.invocation().command);
    if (!args) return fail(std::move(args.error()));
    return body(call, *args);
  };
  return {
      .name = name, .args = host::arg_keys<Args>(), .reply = reply, .runs = Runs::kAtOnce, .at_once = std::move(run)};
}

// A row whose synchronous body does the store's file work: off the UI thread, in call order.
template <typename Args>
CommandRow in_order_row(std::string_view name, ReplyKind reply, std::type_identity_t<AtOnceBody<Args>> body) {
  CommandRow row = at_once_row<Args>(name, reply, body);
  row.runs = Runs::kInOrder;
  return row;
}

template <typename Args>
CommandRow task_row(std::string_view name, ReplyKind reply, std::type_identity_t<TaskBody<Args>> body) {
  TaskRun run = [body](Call& call) { return detail::run_task_body<Args>(call, body); };
  return {.name = name, .args = host::arg_keys<Args>(), .reply = reply, .runs = Runs::kTask, .task = std::move(run)};
}

// The commands of the program, in the order of their subsystems.
const std::vector<CommandRow>& command_table();
// The row of `name` (exact bytes), or nullptr.
const CommandRow* find_command(std::string_view name);

// Whether `answer` is of the row's reply kind: null for Null, any JSON value for Json
// (records that may be absent are null), raw bytes for Bytes.
bool answer_fits(ReplyKind kind, const Answer& answer);

// The shell's command handler: true when the name is a command of the table, which then owns the
// reply and sends it exactly once (at once, or when its task ends). The bodies serve from
// `services`, which must outlive every task they start. UI thread.
bool invoke_handler(host::App& app, const Services& services, host::Invocation& invocation, host::Reply& reply);
// The body of one row for the call: at once, or as a task on the runtime (the row
// must outlive the task; the table's rows do). invoke_handler's step after the lookup.
void run_row(host::App& app, const Services& services, const CommandRow& spec, host::Invocation& invocation,
             host::Reply& reply);

// Helpers for bodies.
inline Result<Answer> null_answer() { return Answer(json::Value(nullptr)); }
inline Result<Answer> answer_of(const Status& status) {
  if (!status) return fail(status.error());
  return null_answer();
}

}  // namespace vorn::commands
