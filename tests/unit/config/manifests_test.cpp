/*
 * Pins down the built-in permission manifests and what they become when a capability is resolved
 * against them. The first tests build the manifests and check counts, default sets and the allow
 * and deny pairing, with the few departures tested on their own. The later ones resolve a small
 * probe capability and compare the command keys and scopes in the resulting table. Each test
 * builds its own manifests, so none depends on another, but a change to a manifest usually means
 * updating several of the counts here.
 */
#include "config/manifests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "config/access_table.h"

namespace vorn {
namespace {

// One row per manifest. The permission count covers allow and deny entries together, so a manifest
// made only of pairs has twice as many permissions as allow entries.
struct ManifestCase {
  const char* key;
  std::size_t permissions;
  std::size_t default_set_size;
  bool default_is_every_allow;  // the default set holds every allow permission of the manifest
  friend void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.key; }
};

class ManifestShape : public testing::TestWithParam<ManifestCase> {};

// Checks the size of the default set, then each member, and for marked rows that no allow
// permission was left out. The two sizes alone would not notice one member swapped for another.
TEST_P(ManifestShape, CountsAndDefaultSet) {
  const ManifestCase& c = GetParam();
  ManifestMap manifests = build_manifests();
  ASSERT_TRUE(manifests.contains(c.key));
  const Manifest& m = manifests.at(c.key);
  EXPECT_EQ(m.permissions.size(), c.permissions);
  ASSERT_TRUE(m.default_set.has_value());
  EXPECT_EQ(m.default_set->identifier, "default");
  EXPECT_EQ(m.default_set->description, "");
  EXPECT_EQ(m.default_set->permissions.size(), c.default_set_size);

  std::set<std::string> members(m.default_set->permissions.begin(), m.default_set->permissions.end());
  // The set drops repeats, so a smaller size than the vector's means a duplicate.
  EXPECT_EQ(members.size(), m.default_set->permissions.size()) << "a member is listed twice";
  for (const std::string& member : m.default_set->permissions) {
    if (member.find(':') != std::string::npos) {
      // A full identifier names another manifest's set.
      std::string key = member.substr(0, member.rfind(':'));
      EXPECT_TRUE(manifests.contains(key)) << member;
      EXPECT_TRUE(member.ends_with(":default")) << member;
    } else {
      // Default sets allow; they never deny.
      EXPECT_TRUE(m.permissions.contains(member)) << member;
      EXPECT_TRUE(member.starts_with("allow-")) << member;
    }
  }
  if (c.default_is_every_allow) {
    std::set<std::string> allows;
    for (const auto& [id, p] : m.permissions) {
      if (id.starts_with("allow-")) allows.insert(id);
    }
    EXPECT_EQ(members, allows);
  }
}

// For core:menu, 44 permissions are 22 pairs, and its default set holds all 22 allow entries. The
// opener has an odd 7: three pairs plus allow-default-urls, which has no deny counterpart. The
// core manifest has no permissions of its own, so its nine members all name other sets.
INSTANTIATE_TEST_SUITE_P(
    Config, ManifestShape,
    testing::Values(ManifestCase{"core", 0, 9, false}, ManifestCase{"core:app", 30, 8, false},
                    ManifestCase{"core:event", 8, 4, true}, ManifestCase{"core:image", 10, 5, true},
                    ManifestCase{"core:menu", 44, 22, true}, ManifestCase{"core:path", 16, 8, true},
                    ManifestCase{"core:resources", 2, 1, true}, ManifestCase{"core:tray", 24, 12, true},
                    ManifestCase{"core:webview", 36, 4, false}, ManifestCase{"core:window", 156, 28, false},
                    ManifestCase{"dialog", 10, 3, false}, ManifestCase{"notification", 32, 16, true},
                    ManifestCase{"opener", 7, 3, false}, ManifestCase{"store", 28, 14, true},
                    ManifestCase{"updater", 8, 4, true}),
    [](const auto& info) {
      std::string name = info.param.key;
      // A colon is not valid in a googletest case name. The keys remain distinct after the
      // replacement, so no index is needed.
      std::replace(name.begin(), name.end(), ':', '_');
      return name;
    });

TEST(Manifests, FifteenManifestsWith411Permissions) {
  ManifestMap manifests = build_manifests();
  std::vector<std::string> keys;
  std::size_t total = 0;
  for (const auto& [key, m] : manifests) {
    keys.push_back(key);
    total += m.permissions.size();
  }
  // Compares the keys in iteration order, so the map must yield them sorted as well as complete.
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview", "core:window", "dialog",
                                            "notification", "opener", "store", "updater"}));
  EXPECT_EQ(total, 411u);
}

// Apart from the listed departures, each permission is one allow or one deny of one
// command, named after it, with no scope and no description.
TEST(Manifests, PermissionsArePairsPerCommand) {
  const std::set<std::string> departures = {"dialog:allow-ask", "dialog:allow-confirm", "dialog:deny-ask",
                                            "dialog:deny-confirm", "opener:allow-default-urls"};
  for (const auto& [key, m] : build_manifests()) {
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(p.identifier, id);
      EXPECT_FALSE(p.description.has_value()) << key << ":" << id;
      // Departures skip only the checks below. Their identifier and missing description have
      // already been checked.
      if (departures.contains(key + ":" + id)) continue;
      EXPECT_FALSE(p.scope.has_value()) << key << ":" << id;
      bool allow = id.starts_with("allow-");
      const auto& commands = allow ? p.commands_allow : p.commands_deny;
      const auto& other = allow ? p.commands_deny : p.commands_allow;
      ASSERT_EQ(commands.size(), 1u) << key << ":" << id;
      EXPECT_TRUE(other.empty()) << key << ":" << id;
      // Rebuilds the identifier from the command and compares it with the key. In the dialog
      // manifest, "allow-message" holds the command "message", and the next check requires
      // "deny-message" beside it.
      EXPECT_EQ(permission_identifier(allow ? "allow-" : "deny-", commands[0]), id);
      EXPECT_TRUE(m.permissions.contains(permission_identifier(allow ? "deny-" : "allow-", commands[0])))
          << key << ":" << id << " has no counterpart";
    }
  }
}

// Ask and confirm have no commands of their own, so allowing or denying either one acts on
// "message" and thereby on all three kinds of dialog.
TEST(Manifests, AskAndConfirmAreMessageDialogs) {
  ManifestMap manifests = build_manifests();
  const Manifest& dialog = manifests.at("dialog");
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(dialog.permissions.at(id).commands_allow, std::vector<std::string>{"message"}) << id;
    EXPECT_TRUE(dialog.permissions.at(id).commands_deny.empty()) << id;
  }
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"}) {
    EXPECT_EQ(dialog.permissions.at(id).commands_deny, std::vector<std::string>{"message"}) << id;
    EXPECT_TRUE(dialog.permissions.at(id).commands_allow.empty()) << id;
  }
}

TEST(Manifests, DefaultUrlsIsAScopeWithoutCommands) {
  ManifestMap manifests = build_manifests();
  const Permission& urls = manifests.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty());
  EXPECT_TRUE(urls.commands_deny.empty());
  ASSERT_TRUE(urls.scope.has_value());
  // The vectors are compared in order, and the opener's scope test relies on the same sequence at
  // the end of its pattern list.
  EXPECT_EQ(urls.scope->allow,
            (std::vector<nlohmann::json>{
                {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
  EXPECT_TRUE(urls.scope->deny.empty());
}

// Resolves one capability for the window "w" that lists `permissions`.
AccessTable resolve_for_w(std::vector<std::string> permissions) {
  Capability c;
  c.identifier = "probe";
  c.windows = {"w"};
  for (auto& p : permissions) c.permissions.push_back({std::move(p), std::nullopt});
  auto table = resolve_access_table(build_manifests(), {c});
  // ASSERT cannot be used in a function that returns a value. A failed resolution is recorded here
  // and the caller carries on with an empty table.
  EXPECT_TRUE(table.has_value()) << table.error();
  return table ? *table : AccessTable{};
}

// Drops the grants and keeps the keys, for tests that ask only which commands are open.
std::set<std::string> allowed_keys(const AccessTable& t) {
  std::set<std::string> keys;
  for (const auto& [key, grants] : t.allowed) keys.insert(key);
  return keys;
}

TEST(ManifestResolution, ConfirmAloneAllowsEveryMessageDialog) {
  for (const char* id : {"dialog:allow-ask", "dialog:allow-confirm", "dialog:allow-message"}) {
    EXPECT_EQ(allowed_keys(resolve_for_w({id})), std::set<std::string>{"plugin:dialog|message"}) << id;
  }
}

// A permission without commands must still leave its scope behind, filed under the plugin as a
// global scope. It opens no address by itself, because no command is allowed.
TEST(ManifestResolution, DefaultUrlsAloneGrantsNoCommand) {
  AccessTable t = resolve_for_w({"opener:allow-default-urls"});
  EXPECT_TRUE(t.allowed.empty());
  ASSERT_TRUE(t.global_scopes.contains("opener"));
  EXPECT_EQ(t.global_scopes.at("opener").allow.size(), 4u);
  EXPECT_TRUE(t.command_scopes.empty());
}

TEST(ManifestResolution, CoreDefaultIsTheUnionOfTheNineSets) {
  AccessTable whole = resolve_for_w({"core:default"});
  AccessTable parts = resolve_for_w({"core:path:default", "core:event:default", "core:window:default",
                                     "core:webview:default", "core:app:default", "core:image:default",
                                     "core:resources:default", "core:menu:default", "core:tray:default"});
  // Compares the grants as well as the keys, so expanding the nested sets must give the same
  // result as listing them directly.
  EXPECT_EQ(whole.allowed, parts.allowed);
  // Keys carry their plugin's name, so the nine sets cannot overlap and their sizes simply add up,
  // here to 92.
  EXPECT_EQ(allowed_keys(whole).size(), 8u + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28);
}

TEST(ManifestResolution, WindowDefaultCannotShowHideCloseMoveResizeOrFocus) {
  std::set<std::string> keys = allowed_keys(resolve_for_w({"core:window:default"}));
  EXPECT_EQ(keys.size(), 28u);
  EXPECT_TRUE(keys.contains("plugin:window|internal_toggle_maximize"));
  EXPECT_TRUE(keys.contains("plugin:window|get_all_windows"));
  // These commands need a permission of their own beside the default set. A window that must close
  // itself or start a drag does not get that from core:window:default.
  for (const char* command : {"show", "hide", "close", "destroy", "set_position", "set_size", "set_focus", "maximize",
                              "minimize", "unminimize", "toggle_maximize", "center", "start_dragging"}) {
    EXPECT_FALSE(keys.contains(std::string("plugin:window|") + command)) << command;
  }
}

// Covers both ways a name can be unknown: a missing permission in a known manifest, then a
// manifest that does not exist. Both give the same wording, with the capability and the full
// permission name.
TEST(ManifestResolution, UnknownPermissionIsAnError) {
  Capability c{"probe", {"w"}, {}, true, {}, {{"core:window:allow-fly", std::nullopt}}};
  auto table = resolve_access_table(build_manifests(), {c});
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error(), "capability `probe`: unknown permission `core:window:allow-fly`");
  c.permissions = {{"nosuch:default", std::nullopt}};
  EXPECT_EQ(resolve_access_table(build_manifests(), {c}).error(),
            "capability `probe`: unknown permission `nosuch:default`");
}

}  // namespace
}  // namespace vorn
