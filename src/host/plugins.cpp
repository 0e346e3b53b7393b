/*
 * Takes a page's command from the permission check to its reply. handle asks check_access first
 * and answers a refused call with the refusal. A name without the "plugin:" prefix goes to the
 * program's own handler; the others are split into plugin and command and looked up in
 * route_plugin's table, which gives the member function to run. That function reads its arguments
 * through Call, acts on App or a facility App provides, and answers through the Reply. The scope
 * found by the check travels in the Call, where opener_open_url needs it.
 */
#include "src/host/plugins.h"
#include "src/host/plugin_call.h"

#include <fmt/format.h>

#include "config/access_table.h"
#include "config/app_context.h"
#include "src/core/settings_store.h"

namespace vorn::host {

// The result holds either a refusal text with an empty scope, or the granted scope values with an
// empty refusal, so a caller tests `allowed` before it reads the rest.
AccessDecision check_access(const AppContext& context, const Invocation& invocation) {
  PageOrigin origin = invocation.origin.local ? PageOrigin::local() : PageOrigin::remote_at(invocation.origin.url);
  // Each window holds one web view with the same label.
  auto permit =
      context.authority.access.check_call(invocation.command, invocation.window_label, invocation.window_label, origin);
  if (!permit) return {false, permit.error(), {}};
  return {true, {}, std::move(permit->scope)};
}

// The check comes before the name is looked up, so a refused call gets the refusal whether or not
// the command exists.
void PluginHost::handle(App& app, Invocation& invocation, Reply& reply, const App::CommandHandler& commands) {
  AccessDecision access = check_access(app.context(), invocation);
  if (!access.allowed) {
    reply->error(access.refusal);
    return;
  }
  const std::string& name = invocation.command;
  if (!name.starts_with("plugin:")) {
    // The handler returns false for a name it does not take; that and an empty handler both end in
    // an error reply, so the page's promise does not stay open.
    if (!commands || !commands(app, invocation, reply)) reply->error(fmt::format("Command {} not found", name));
    return;
  }
  // For "plugin:window|show" the bar is at 13: the 7 characters of the prefix are skipped, the
  // next 6 give "window" and the rest after the bar gives "show".
  auto bar = name.find('|');
  // The Call lives on this stack frame and holds references, so a facility function must not keep
  // it for work that ends after handle returns.
  Call call{app, invocation, reply, std::move(access), {}, {}};
  if (bar == std::string::npos) {
    // Without a bar the command stays empty, and the lookup key, such as "window|", matches no
    // entry, so the page gets the "not found" error.
    call.plugin = name.substr(7);
  } else {
    call.plugin = name.substr(7, bar - 7);
    call.command = name.substr(bar + 1);
  }
  route_plugin(call);
}

void PluginHost::route_plugin(Call& call) {
  // Built once, on the first call. Several commands share one function, which tells them apart by
  // call.command. A new entry for window_command or notification_command therefore needs its own
  // branch there too: without one it would run as set_position or notify, the last case of each.
  static const std::map<std::string, Handler, std::less<>> handlers = {
      {"event|listen", &PluginHost::event_listen},
      {"event|unlisten", &PluginHost::event_unlisten},
      {"event|emit", &PluginHost::event_emit},
      {"event|emit_to", &PluginHost::event_emit_to},
      {"store|load", &PluginHost::store_command},
      {"store|get_store", &PluginHost::store_command},
      {"store|get", &PluginHost::store_command},
      {"store|set", &PluginHost::store_command},
      {"store|has", &PluginHost::store_command},
      {"store|delete", &PluginHost::store_command},
      {"store|keys", &PluginHost::store_command},
      {"store|values", &PluginHost::store_command},
      {"store|entries", &PluginHost::store_command},
      {"store|length", &PluginHost::store_command},
      {"store|clear", &PluginHost::store_command},
      {"store|reset", &PluginHost::store_command},
      {"store|reload", &PluginHost::store_command},
      {"store|save", &PluginHost::store_command},
      {"window|close", &PluginHost::window_command},
      {"window|show", &PluginHost::window_command},
      {"window|set_position", &PluginHost::window_command},
      {"window|set_ignore_cursor_events", &PluginHost::window_command},
      {"window|start_dragging", &PluginHost::window_command},
      {"window|internal_toggle_maximize", &PluginHost::window_command},
      {"window|set_focus", &PluginHost::window_command},
      {"window|outer_position", &PluginHost::window_command},
      {"window|get_all_windows", &PluginHost::window_get_all},
      {"dialog|open", &PluginHost::dialog_open},
      {"opener|open_url", &PluginHost::opener_open_url},
      {"opener|reveal_item_in_dir", &PluginHost::opener_reveal},
      {"notification|is_permission_granted", &PluginHost::notification_command},
      {"notification|request_permission", &PluginHost::notification_command},
      {"notification|notify", &PluginHost::notification_command},
  };
  auto it = handlers.find(call.plugin + "|" + call.command);
  if (it == handlers.end()) {
    call.reply->error(fmt::format("Command {} not found", call.command));
    return;
  }
  (this->*(it->second))(call);
}

// {"kind":"Any"} or {"kind":"Window","label":L}; anything else listens to any sender.
static std::optional<std::string> event_target(const Json& target) {
  // A missing kind reads as "", which is not "Any", so {"label":"main"} alone also gives "main".
  // An absent target arrives as null and gives no label.
  if (target.is_object() && target.value("kind", "") != "Any" && target.contains("label") &&
      target["label"].is_string())
    return target["label"].get<std::string>();
  return std::nullopt;
}

void PluginHost::event_listen(Call& call) {
  auto event = call.text("event");
  if (!event) return call.reply->error(event.error());
  auto handler = call.number("handler");
  if (!handler) return call.reply->error(handler.error());
  // The reply is the listener's id, which the page sends back as `eventId` to unlisten. Both calls
  // pass the caller's own window label along with it.
  uint64_t id =
      call.app.add_page_listener(call.invocation.window_label, *event, event_target(call.optional("target")), *handler);
  call.reply->json(id);
}

void PluginHost::event_unlisten(Call& call) {
  auto id = call.number("eventId");
  if (!id) return call.reply->error(id.error());
  call.app.remove_page_listener(call.invocation.window_label, *id);
  call.reply->json(nullptr);
}

void PluginHost::event_emit(Call& call) {
  auto event = call.text("event");
  if (!event) return call.reply->error(event.error());
  call.app.emit(*event, call.optional("payload"));
  call.reply->json(nullptr);
}

void PluginHost::event_emit_to(Call& call) {
  auto event = call.text("event");
  if (!event) return call.reply->error(event.error());
  auto label = event_target(call.optional("target"));
  // A target without a usable label, or of kind "Any", turns this into a plain emit.
  if (label)
    call.app.emit_to(*label, *event, call.optional("payload"));
  else
    call.app.emit(*event, call.optional("payload"));
  call.reply->json(nullptr);
}

void PluginHost::window_get_all(Call& call) {
  Json labels = Json::array();
  for (const std::string& label : call.app.window_labels()) labels.push_back(label);
  call.reply->json(std::move(labels));
}

void PluginHost::window_command(Call& call) {
  auto window = call.window();
  if (!window) return call.reply->error("window not found");
  const std::string& c = call.command;
  if (c == "close") return call.answer(window->close());
  if (c == "show") return call.answer(window->show());
  if (c == "set_focus") return call.answer(window->set_focus());
  if (c == "start_dragging") return call.answer(window->start_dragging());
  if (c == "internal_toggle_maximize") return call.answer(window->toggle_maximize());
  if (c == "outer_position") {
    // Where the window is, in physical pixels: a page cannot learn it itself (a browser
    // page's screenX is its browser window's).
    auto rect = window->outer_rect();
    if (!rect) return call.reply->error(rect.error());
    return call.reply->json(Json{{"x", rect->x}, {"y", rect->y}});
  }
  if (c == "set_ignore_cursor_events") {
    Json value = call.optional("value");
    // An absent `value` reads as null and is refused here, so no default is assumed.
    if (!value.is_boolean())
      return call.reply->error("invalid args `value` for command `set_ignore_cursor_events`: expected a boolean");
    return call.answer(window->set_ignore_cursor_events(value.get<bool>()));
  }
  // set_position: {"Logical": {x, y}} or {"Physical": {x, y}}
  Json value = call.optional("value");
  // set_position gets its point in logical pixels, so physical ones are divided by the scale:
  // {"Physical": {"x": 300, "y": 150}} at scale 1.5 becomes 200, 100. If the scale cannot be read,
  // 1.0 is used and the numbers pass through as they are.
  double scale = window->scale_factor().value_or(1.0);
  // Logical is tried first and wins when both are given. A Logical object without numeric x and y
  // ends the search with the error below, even if a good Physical one follows.
  for (const char* kind : {"Logical", "Physical"}) {
    if (value.is_object() && value.contains(kind) && value[kind].is_object()) {
      const Json& p = value[kind];
      if (!p.contains("x") || !p.contains("y") || !p["x"].is_number() || !p["y"].is_number()) break;
      double divisor = std::string_view(kind) == "Physical" ? scale : 1.0;
      return call.answer(window->set_position({p["x"].get<double>() / divisor, p["y"].get<double>() / divisor}));
    }
  }
  call.reply->error("invalid args `value` for command `set_position`: expected a logical or physical position");
}

void PluginHost::dialog_open(Call& call) {
  Json options = call.optional("options");
  FolderDialogOptions dialog;
  if (options.is_object()) {
    if (options.contains("defaultPath") && options["defaultPath"].is_string())
      dialog.default_path = options["defaultPath"].get<std::string>();
    if (options.contains("title") && options["title"].is_string()) dialog.title = options["title"].get<std::string>();
    dialog.directory = options.value("directory", false);
    dialog.multiple = options.value("multiple", false);
  }
  // The callback holds its own copy of the Reply, because it may not rely on `call` still being
  // there. No path, as opposed to an empty one, is answered as null.
  Reply reply = call.reply;
  call.app.dialogs().pick_folder(
      dialog, [reply](std::optional<std::string> path) { reply->json(path ? Json(*path) : Json(nullptr)); });
}

void PluginHost::opener_open_url(Call& call) {
  auto url = call.text("url");
  if (!url) return call.reply->error(url.error());
  Json with = call.optional("with");
  std::optional<std::string_view> app;
  // `app` is a view of the string inside `with`, so `with` has to stay unchanged until the check
  // is done.
  if (with.is_string()) app = with.get_ref<const std::string&>();
  // Permission for the command is not enough: the address must also pass the scope of the grants,
  // and this has to happen before the opener sees it.
  if (auto allowed = check_open_url(*url, call.access.scope, app); !allowed) return call.reply->error(allowed.error());
  call.answer(call.app.opener().open_url(*url));
}

void PluginHost::opener_reveal(Call& call) {
  Json paths = call.optional("paths");
  if (!paths.is_array() || paths.empty())
    return call.reply->error("invalid args `paths` for command `reveal_item_in_dir`: expected a list of paths");
  // Paths are handled one by one and the first failure ends the call, so the items before it have
  // already been revealed when the error is sent.
  for (const Json& path : paths) {
    if (!path.is_string())
      return call.reply->error("invalid args `paths` for command `reveal_item_in_dir`: expected a list of paths");
    if (auto status = call.app.opener().reveal_item(path.get<std::string>()); !status)
      return call.reply->error(status.error());
  }
  call.reply->json(nullptr);
}

void PluginHost::notification_command(Call& call) {
  Notifier& notifier = call.app.notifier();
  // Both permission commands only read the notifier's present state; request_permission asks
  // nobody and gives the word the page's requestPermission compares with "granted", while this one
  // gives a boolean.
  if (call.command == "is_permission_granted") return call.reply->json(notifier.permission_granted());
  if (call.command == "request_permission")
    return call.reply->json(notifier.permission_granted() ? "granted" : "denied");
  Json options = call.optional("options");
  Notification n;
  // Missing options, or a missing title or body, become empty strings and the notification is
  // still passed on.
  if (options.is_object()) {
    n.title = options.value("title", "");
    n.body = options.value("body", "");
  }
  call.answer(notifier.notify(n));
}

}  // namespace vorn::host
