#pragma once
// The permission manifests of the shell's plugins: for every plugin that offers commands
// to the page, the permissions that allow or deny each command and the plugin's default
// permission set. Windows are granted permissions by identifier (capabilities.h); the
// access table (access_table.h) is resolved from both.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Allowed and denied scope values of a permission or a command. A value is any JSON
// value; the opener's are objects {"url": "<wildcard pattern over the whole address>"}.
struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;

  bool empty() const { return allow.empty() && deny.empty(); }
  bool operator==(const ScopeLists&) const = default;
};

struct Permission {
  std::string identifier;                   // "allow-close", local to its manifest
  std::optional<std::string> description;   // none in this program
  std::vector<std::string> commands_allow;  // command names of the plugin ("close")
  std::vector<std::string> commands_deny;
  std::optional<ScopeLists> scope;
};

// A named group of permissions. A member is either local to the manifest ("allow-close")
// or the full identifier of another manifest's permission or set ("core:window:default").
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // in stored order
};

struct Manifest {
  std::optional<PermissionSet> default_set;       // identifier "default"
  std::map<std::string, Permission> permissions;  // by identifier
};

// Manifest key ("core:window", "store", ...) -> manifest, in key order. The key "core"
// only groups the default sets of the core plugins.
using ManifestMap = std::map<std::string, Manifest>;

// The 15 manifests (411 permissions), generated from one table of plugin commands: each
// command gets "allow-<command>" and "deny-<command>" with "_" turned into "-", plus the
// few extra permissions of the dialog and opener plugins.
ManifestMap build_manifests();

// "allow-" or "deny-" joined to a command name with "_" turned into "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

}  // namespace vorn
