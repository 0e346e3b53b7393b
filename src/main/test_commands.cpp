#include "src/main/test_commands.h"

#include <fmt/format.h>

#include "src/core/json.h"

namespace vorn {

bool handle_test_command(host::App& app, host::Invocation& invocation, host::Reply& reply) {
#ifdef VORN_TEST_HOOKS
  if (invocation.command == "test_echo_bytes") {
    // Answers the bytes of `data` unchanged as a raw reply.
    const host::Json* data = invocation.arg("data");
    if (!data) {
      reply->error("invalid args `data` for command `test_echo_bytes`: command test_echo_bytes missing required key data");
      return true;
    }
    auto bytes = host::read_bytes_value(*data, invocation);
    if (!bytes) {
      reply->error(fmt::format("invalid args `data` for command `test_echo_bytes`: {}", bytes.error()));
      return true;
    }
    reply->bytes(std::move(*bytes));
    return true;
  }
  if (invocation.command == "test_emit") {
    // The back end sends `event` with `payload` to every window, or to `window`.
    const host::Json* event = invocation.arg("event");
    const host::Json* payload = invocation.arg("payload");
    const host::Json* window = invocation.arg("window");
    if (!event || !event->is_string()) {
      reply->error("invalid args `event` for command `test_emit`: expected a string");
      return true;
    }
    host::Json value = payload ? *payload : host::Json(nullptr);
    if (window && window->is_string()) app.emit_to(window->get<std::string>(), event->get<std::string>(), value);
    else app.emit(event->get<std::string>(), value);
    reply->json(nullptr);
    return true;
  }
#else
  (void)app, (void)invocation, (void)reply;
#endif
  return false;
}

}  // namespace vorn
