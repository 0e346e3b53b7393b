#include "src/main/test_commands.h"

#include <fmt/format.h>

#include "src/commands/dispatcher.h"
#include "src/host/args.h"

namespace vorn {

#ifdef VORN_TEST_HOOKS
namespace {

using host::key;

struct EchoBytesArgs {
  host::Bytes data;
  static constexpr auto keys() { return std::tuple{key("data", &EchoBytesArgs::data)}; }
};

struct EmitArgs {
  std::string event;
  std::optional<host::Json> payload;
  std::optional<std::string> window;
  static constexpr auto keys() {
    return std::tuple{key("event", &EmitArgs::event), key("payload", &EmitArgs::payload),
                      key("window", &EmitArgs::window)};
  }
};

}  // namespace
#endif

bool handle_test_command(host::App& app, host::Invocation& invocation, host::Reply& reply) {
#ifdef VORN_TEST_HOOKS
  if (invocation.command == "test_echo_bytes") {
    // Answers the bytes of `data` unchanged as a raw reply.
    auto args = host::read_args<EchoBytesArgs>(invocation, invocation.command);
    if (!args)
      reply->error(std::move(args.error()));
    else
      reply->bytes(std::move(args->data));
    return true;
  }
  if (invocation.command == "test_emit") {
    // The back end sends `event` with `payload` to every window, or to `window`.
    auto args = host::read_args<EmitArgs>(invocation, invocation.command);
    if (!args) {
      reply->error(std::move(args.error()));
      return true;
    }
    host::Json payload = args->payload ? std::move(*args->payload) : host::Json(nullptr);
    if (args->window)
      app.emit_to(*args->window, args->event, std::move(payload));
    else
      app.emit(args->event, std::move(payload));
    reply->json(nullptr);
    return true;
  }
  if (invocation.command == "test_command_rows") {
    // The command table as the program holds it, so that a test runs every row the
    // program has rather than the rows it can find in the source.
    host::Json rows = host::Json::array();
    for (const commands::CommandRow& spec : commands::command_table())
      rows.push_back({{"name", spec.name}, {"task", spec.runs == commands::Runs::kTask}, {"wired", spec.wired()}});
    reply->json(std::move(rows));
    return true;
  }
#else
  (void)app, (void)invocation, (void)reply;
#endif
  return false;
}

}  // namespace vorn
