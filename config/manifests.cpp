/*
 * Builds the permission manifests of the core and plugin commands from one static table. Each
 * table row becomes a manifest: its default set is copied as it stands, and each of its commands
 * yields one permission that allows it and one that denies it. The few permissions that do not fit
 * this pattern are added afterwards, by plugin key. Commands keep their underscores while
 * permission names use hyphens, and permission_identifier is the one place that converts between
 * the two. Nothing is cached, so every call builds a fresh and equal map that the caller owns.
 */
#include "config/manifests.h"

#include <algorithm>

namespace vorn {
namespace {

using Names = std::vector<std::string_view>;

// One plugin: its commands and its default set in stored order. The default sets of
// the core plugins grant queries and harmless operations only.
struct PluginCommands {
  // The manifest's key in the map. Capabilities write it before the permission's own name, so
  // `core:window:allow-close` is the permission `allow-close` under the key `core:window`.
  std::string_view key;
  // Spelt with underscores, as the commands are called. A command added here gets its allow and
  // deny permissions without further work, but no window holds them until a default set or a
  // capability names them.
  Names commands;
  // Spelt as finished permission names, with the prefix and hyphens: the command
  // `resolve_directory` appears here as `allow-resolve-directory`. build_manifest copies these
  // names without comparing them with the permissions it generates, so a new entry has to be spelt
  // exactly as permission_identifier would write it.
  Names default_set;
};

// The views point at string literals, which live as long as the program, so rows can be copied or
// dropped freely.
std::vector<PluginCommands> plugin_table() {
  // The first row has no commands of its own. Its default set names the default sets of the nine
  // `core:` plugins instead, so a capability that lists `core:default` refers to all of them at
  // once.
  return {
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
        "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "supports_multiple_windows", "shell_version", "version"},
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
        "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {"allow-new",
        "allow-append",
        "allow-prepend",
        "allow-insert",
        "allow-remove",
        "allow-remove-at",
        "allow-items",
        "allow-get",
        "allow-popup",
        "allow-create-default",
        "allow-set-as-app-menu",
        "allow-set-as-window-menu",
        "allow-text",
        "allow-set-text",
        "allow-is-enabled",
        "allow-set-enabled",
        "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp",
        "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked",
        "allow-set-checked",
        "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
        "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
        "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
        "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       // Queries and the maximize toggle of a drag region: a window holding only this
       // set cannot show, hide, close, move, resize or focus itself.
       {"allow-get-all-windows",    "allow-scale-factor",
        "allow-inner-position",     "allow-outer-position",
        "allow-inner-size",         "allow-outer-size",
        "allow-is-fullscreen",      "allow-is-minimized",
        "allow-is-maximized",       "allow-is-focused",
        "allow-is-decorated",       "allow-is-resizable",
        "allow-is-maximizable",     "allow-is-minimizable",
        "allow-is-closable",        "allow-is-visible",
        "allow-is-enabled",         "allow-title",
        "allow-current-monitor",    "allow-primary-monitor",
        "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position",    "allow-theme",
        "allow-is-always-on-top",   "allow-activity-name",
        "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
      {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"},
       {"allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
        "allow-register-listener", "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active",
        "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
        "allow-create-channel", "allow-permission-state"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"},
       {"allow-load", "allow-get-store", "allow-set", "allow-get", "allow-has", "allow-delete", "allow-clear",
        "allow-reset", "allow-keys", "allow-values", "allow-entries", "allow-length", "allow-reload", "allow-save"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
}

// The optional members stay empty, so a permission has no scope until its builder sets one, as the
// opener's address permission below does. Either command list may be empty, and both are for that
// permission.
Permission command_permission(std::string identifier, std::vector<std::string> allow, std::vector<std::string> deny) {
  return Permission{std::move(identifier), std::nullopt, std::move(allow), std::move(deny), std::nullopt};
}

// The permissions that do not follow the one-pair-per-command rule.
void add_departures(std::string_view key, std::map<std::string, Permission>& permissions) {
  // The map entry builds its key before its value, so the identifier is copied before the
  // permission is moved from. An identifier already in the map would keep its first permission;
  // the names added here differ from the generated ones.
  auto add = [&](Permission p) { permissions.emplace(p.identifier, std::move(p)); };
  if (key == "dialog") {
    // Asking and confirming are kinds of message dialog, served by `message`.
    add(command_permission("allow-ask", {"message"}, {}));
    // Carries the same allow list as the generated `allow-message`; only the name differs.
    add(command_permission("allow-confirm", {"message"}, {}));
    // The deny forms name `message` too, so denying either kind of question denies the command
    // that plain messages use.
    add(command_permission("deny-ask", {}, {"message"}));
    add(command_permission("deny-confirm", {}, {"message"}));
  } else if (key == "opener") {
    // Allows no command: only widens what `open_url` may open.
    Permission urls = command_permission("allow-default-urls", {}, {});
    // These values reach open_url through the opener's default set, which lists this permission
    // beside `allow-open-url`: one grants the command, the other the addresses.
    ScopeLists scope;
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
      // An object with a `url` string is the shape the address check reads; a bare string would
      // match nothing there.
      scope.allow.push_back(nlohmann::json{{"url", pattern}});
    }
    urls.scope = std::move(scope);
    add(std::move(urls));
  }
}

// The number of permissions is twice the number of commands, plus the departures. `opener` has 3
// commands and 1 departure, which gives 7; `dialog` has 3 commands and 4 departures, which gives
// 10; `core` has none.
Manifest build_manifest(const PluginCommands& plugin) {
  Manifest manifest;
  // Built from an iterator pair because a string_view does not convert to std::string implicitly.
  // The manifest then owns its names.
  manifest.default_set =
      PermissionSet{"default", "", std::vector<std::string>(plugin.default_set.begin(), plugin.default_set.end())};
  for (std::string_view command : plugin.commands) {
    std::string name(command);
    // For `open_url` this pair is `allow-open-url`, which allows `open_url`, and `deny-open-url`,
    // which denies it. The lists keep the underscore spelling, since that is how a call names the
    // command.
    Permission allow = command_permission(permission_identifier("allow-", command), {name}, {});
    Permission deny = command_permission(permission_identifier("deny-", command), {}, {name});
    manifest.permissions.emplace(allow.identifier, std::move(allow));
    manifest.permissions.emplace(deny.identifier, std::move(deny));
  }
  // Runs after the loop, so a generated permission would win over a departure of the same name.
  add_departures(plugin.key, manifest.permissions);
  return manifest;
}

}  // namespace

// Joins the prefix and the command and turns the command's underscores into hyphens: `allow-` and
// `set_icon_as_template` give `allow-set-icon-as-template`. Two commands that differ only in `_`
// against `-` would get the same identifier.
std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string identifier(prefix);
  identifier += command;
  // Starts behind the prefix, at index 6 for `allow-`, so the prefix is kept exactly as the caller
  // passed it.
  std::replace(identifier.begin() + static_cast<std::ptrdiff_t>(prefix.size()), identifier.end(), '_', '-');
  return identifier;
}

ManifestMap build_manifests() {
  ManifestMap manifests;
  // The loop keeps the returned table alive until it ends, so the reference to each row stays
  // valid.
  for (const PluginCommands& plugin : plugin_table()) {
    // Keys must be unique in the table: emplace would drop a second row with the same key without
    // an error.
    manifests.emplace(std::string(plugin.key), build_manifest(plugin));
  }
  return manifests;
}

}  // namespace vorn
