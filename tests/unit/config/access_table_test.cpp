// The compiled access table, row by row, as the three capabilities must produce it.
#include "config/access_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/app_context.h"

namespace vorn {
namespace {

// Window labels in the order the grants list them. The tests compare vectors, so the same names in
// another order would fail.
const std::vector<std::string> kNine = {"main",          "settings", "library",        "onboarding",
                                        "update",        "waveform", "meeting-prompt", "meeting-switch-prompt",
                                        "silence-prompt"};

// Stands for the product of its commands and its windows: every command in a row is granted to the
// row's whole window list. A plugin with differing window sets needs several rows, as window does
// for set_position, which goes to waveform alone.
struct TableRow {
  std::string plugin;
  std::vector<std::string> commands;
  std::vector<std::string> windows;
};

// The plugin commands each window set is granted; every key has one grant without scope
// except `open_url` (checked on its own below).
std::vector<TableRow> expected_rows() {
  // The rows make 138 keys; open_url, added by the test, is the 139th. A command added to or
  // dropped from a capability needs a change here and in the counts, including the one in the
  // application context test.
  return {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"},
       kNine},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, kNine},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, kNine},
      {"menu",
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
       kNine},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       kNine},
      {"resources", {"close"}, kNine},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       kNine},
      {"webview",
       {"create_webview", "create_webview_window", "get_all_webviews", "internal_toggle_devtools", "set_webview_focus",
        "webview_close", "webview_position", "webview_size"},
       kNine},
      {"window",
       {"activity_name",
        "available_monitors",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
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
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "set_ignore_cursor_events",
        "start_dragging",
        "theme",
        "title"},
       kNine},
      {"window", {"set_position"}, {"waveform"}},
      {"dialog", {"open"}, {"settings"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"},
       kNine},
      {"opener", {"reveal_item_in_dir"}, kNine},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"},
       kNine},
      {"updater", {"check", "download", "download_and_install", "install"}, kNine},
  };
}

// Builds a context without assets for each test and keeps a copy of its access table, since the
// context itself ends with SetUp. The assertion in SetUp is fatal, so when the build fails gtest
// skips the test body instead of running it on an empty table.
class CompiledTable : public testing::Test {
 protected:
  void SetUp() override {
    auto context = build_app_context(nullptr);
    ASSERT_TRUE(context.has_value()) << context.error();
    table_ = context->authority.access;
  }
  AccessTable table_;
};

TEST_F(CompiledTable, EveryKeyWithItsWindowsAndOneGrant) {
  std::map<std::string, std::vector<std::string>> expected;
  for (const TableRow& row : expected_rows()) {
    // Makes keys such as plugin:window|set_position. Because this assigns into a map, a command
    // listed twice would leave one entry, and the count below would come out short.
    for (const std::string& command : row.commands) expected["plugin:" + row.plugin + "|" + command] = row.windows;
  }
  expected["plugin:opener|open_url"] = kNine;
  // The first count checks the list above, the second the real table. Equal counts, with every
  // expected key found in the loop, leave no room for an extra key.
  ASSERT_EQ(expected.size(), 139u);
  ASSERT_EQ(table_.allowed.size(), 139u);

  for (const auto& [key, windows] : expected) {
    auto entry = table_.allowed.find(key);
    ASSERT_NE(entry, table_.allowed.end()) << key << " is not granted";
    const std::vector<CommandGrant>& grants = entry->second;
    ASSERT_EQ(grants.size(), key == "plugin:opener|open_url" ? 2u : 1u) << key;
    // Runs over both grants of open_url too, so its scoped grant is held to the same nine windows
    // and the same non-remote origin as the plain one.
    for (const CommandGrant& grant : grants) {
      EXPECT_EQ(grant.windows, windows) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
      EXPECT_FALSE(grant.origin.remote) << key;
    }
    if (key != "plugin:opener|open_url") {
      EXPECT_FALSE(grants[0].scope_id.has_value()) << key;
    }
  }
}

TEST_F(CompiledTable, OpenUrlHasAPlainGrantAndOneWithTheSettingsPages) {
  // The two grants are told apart by position: the plain one comes first, and the second refers by
  // id 1 to the entry of command_scopes read below.
  const std::vector<CommandGrant>& grants = table_.allowed.at("plugin:opener|open_url");
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_FALSE(grants[0].scope_id.has_value());
  EXPECT_EQ(grants[1].scope_id, std::optional<std::uint64_t>(1));

  ASSERT_EQ(table_.command_scopes.size(), 1u);
  const ScopeLists& scope = table_.command_scopes.at(1);
  // Compared in order, each entry being an object with the single key url.
  EXPECT_EQ(scope.allow, (std::vector<nlohmann::json>{{{"url", "x-apple.systempreferences:*"}},
                                                      {{"url", "ms-settings:privacy-microphone"}},
                                                      {{"url", "ms-settings:sound"}},
                                                      {{"url", "ms-settings:notifications"}}}));
  EXPECT_TRUE(scope.deny.empty());
}

TEST_F(CompiledTable, OnlyTheOpenerHasAGlobalScope) {
  // Global scopes are keyed by plugin name, unlike command scopes, which are found by number.
  ASSERT_EQ(table_.global_scopes.size(), 1u);
  const ScopeLists& opener = table_.global_scopes.at("opener");
  EXPECT_EQ(opener.allow,
            (std::vector<nlohmann::json>{
                {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());
  EXPECT_TRUE(table_.denied.empty());
  EXPECT_FALSE(table_.own_commands_checked);
}

TEST_F(CompiledTable, WindowControlBeyondTheGrantIsNotInTheTable) {
  // The key-by-key test would already fail on these; this one names the command that slipped in.
  // Several are neighbours of granted ones: dialog has open but not save, and opener has
  // reveal_item_in_dir but not open_path.
  for (const char* key :
       {"plugin:window|show", "plugin:window|hide", "plugin:window|destroy", "plugin:window|set_size",
        "plugin:window|minimize", "plugin:window|maximize", "plugin:window|unminimize", "plugin:window|center",
        "plugin:window|set_always_on_top", "plugin:webview|print", "plugin:webview|webview_show",
        "plugin:dialog|message", "plugin:dialog|save", "plugin:opener|open_path", "plugin:app|app_hide",
        "plugin:app|remove_data_store", "plugin:opener|default_urls"}) {
    EXPECT_FALSE(table_.allowed.contains(key)) << key;
  }
}

}  // namespace
}  // namespace vorn
