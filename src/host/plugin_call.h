#pragma once
// One facility call as the facility commands see it, with argument readers in the same
// words the program's own commands use. Private to the facility command files.
#include <fmt/format.h>

#include "src/core/json.h"
#include "src/host/args.h"
#include "src/host/plugins.h"

namespace vorn::host {

struct PluginHost::Call {
  App& app;
  Invocation& invocation;
  Reply& reply;
  AccessDecision access;
  std::string plugin;
  std::string command;

  // Argument readers: the program's one reader (src/host/args.h), so a facility command
  // fails in the same words as the program's own commands.
  Result<std::string> text(std::string_view key) const { return read_key<std::string>(invocation, command, key); }
  Result<uint64_t> number(std::string_view key) const { return read_key<uint64_t>(invocation, command, key); }
  // The value of an optional key; null when it is absent or the body is raw bytes.
  Json optional(std::string_view key) const {
    auto value = read_key<std::optional<Json>>(invocation, command, key);
    return value && *value ? **value : Json(nullptr);
  }
  // The window a window command acts on: the named one, else the caller's own.
  std::shared_ptr<Window> window() const {
    const Json* label = invocation.arg("label");
    return app.get_window(label && label->is_string() ? label->get<std::string>() : invocation.window_label);
  }
  void answer(const Status& status) const {
    if (status)
      reply->json(nullptr);
    else
      reply->error(status.error());
  }
};

}  // namespace vorn::host
