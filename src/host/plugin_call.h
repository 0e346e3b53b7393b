#pragma once
// One facility call as the facility commands see it, with argument readers in the same
// words the program's own commands use. Private to the facility command files.
#include <fmt/format.h>

#include "src/core/json.h"
#include "src/host/plugins.h"

namespace vorn::host {

struct PluginHost::Call {
  App& app;
  Invocation& invocation;
  Reply& reply;
  AccessDecision access;
  std::string plugin;
  std::string command;

  // Argument readers in the same words the program's own commands use.
  Result<const Json*> required(std::string_view key) const {
    const Json* value = invocation.arg(key);
    if (!value)
      return fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                              command, key));
    return value;
  }
  Result<std::string> text(std::string_view key) const { return read(key, json::read_string); }
  Result<uint64_t> number(std::string_view key) const { return read(key, json::read_u64); }
  template <class Reader>
  auto read(std::string_view key, Reader reader) const -> decltype(reader(Json())) {
    auto value = required(key);
    if (!value) return fail(value.error());
    auto read = reader(**value);
    if (!read) return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, read.error()));
    return read;
  }
  Json optional(std::string_view key) const {
    const Json* value = invocation.arg(key);
    return value ? *value : Json(nullptr);
  }
  // The window a window command acts on: the named one, else the caller's own.
  std::shared_ptr<Window> window() const {
    const Json* label = invocation.arg("label");
    return app.get_window(label && label->is_string() ? label->get<std::string>() : invocation.window_label);
  }
  void answer(const Status& status) const {
    if (status) reply->json(nullptr);
    else reply->error(status.error());
  }
};

}  // namespace vorn::host
