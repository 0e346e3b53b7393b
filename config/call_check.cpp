// The checks the host runs for a page call: the access table for the command, and the
// opener's address patterns for `open_url`.
#include <fmt/format.h>

#include <algorithm>

#include "config/access_table.h"
#include "config/wildcard.h"

namespace vorn {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

void append(ScopeLists& to, const ScopeLists& from) {
  to.allow.insert(to.allow.end(), from.allow.begin(), from.allow.end());
  to.deny.insert(to.deny.end(), from.deny.begin(), from.deny.end());
}

// "plugin:opener|open_url" -> "opener".
std::string_view plugin_of(std::string_view key) {
  // The key must start with the prefix, which check_call has tested before it calls this. Without
  // a `|` the whole remainder is the name.
  key.remove_prefix(kPluginPrefix.size());
  return key.substr(0, key.find('|'));
}

bool matches_url_value(const nlohmann::json& value, std::string_view url) {
  // A scope value of another shape matches no address. The type tests also keep get_ref below from
  // throwing, which it does when the value is not a string.
  if (!value.is_object()) return false;
  auto pattern = value.find("url");
  if (pattern == value.end() || !pattern->is_string()) return false;
  return wildcard_match(pattern->get_ref<const std::string&>(), url);
}

bool any_url_matches(const std::vector<nlohmann::json>& values, std::string_view url) {
  return std::any_of(values.begin(), values.end(), [&](const nlohmann::json& v) { return matches_url_value(v, url); });
}

}  // namespace

Result<CallPermit> AccessTable::check_call(std::string_view key, std::string_view window_label,
                                           std::string_view webview_label, const PageOrigin& origin) const {
  bool plugin_command = key.starts_with(kPluginPrefix);
  // The window binding is tested before the shortcut below, which looks at no window label. A
  // command without a binding passes on; one with a binding needs at least one pattern that
  // matches the calling window.
  if (!plugin_command) {
    auto bound = own_command_windows.find(key);
    if (bound != own_command_windows.end() &&
        std::none_of(bound->second.begin(), bound->second.end(),
                     [&](const std::string& pattern) { return wildcard_match(pattern, window_label); }))
      return fail(fmt::format("Command {} not allowed by ACL", key));
  }
  // The program's own commands are trusted from its own pages; a remote page gets none.
  if (!plugin_command && !origin.remote && !own_commands_checked) return CallPermit{};

  auto grants = check_command_access(key, window_label, webview_label, origin);
  if (!grants) return fail(fmt::format("Command {} not allowed by ACL", key));

  CallPermit permit;
  permit.checked = true;
  for (const CommandGrant& grant : *grants) {
    // A grant without a scope id, or with an id that has no entry, adds no scope values but still
    // counts as a grant.
    if (!grant.scope_id) continue;
    if (auto scope = command_scopes.find(*grant.scope_id); scope != command_scopes.end())
      append(permit.scope, scope->second);
  }
  // For `plugin:opener|open_url` this adds the values stored under `opener` to those of the
  // command's own grants.
  if (plugin_command) {
    if (auto global = global_scopes.find(plugin_of(key)); global != global_scopes.end()) {
      append(permit.scope, global->second);
    }
  }
  // Moved last, since the loop above reads the grants.
  permit.grants = std::move(*grants);
  return permit;
}

// A deny match wins over any allow match, and an empty allow list refuses every address. `with`
// only adds to the failure text.
Status check_open_url(std::string_view url, const ScopeLists& scope, std::optional<std::string_view> with) {
  if (!any_url_matches(scope.deny, url) && any_url_matches(scope.allow, url)) return ok();
  std::string app = with ? fmt::format(" with {}", *with) : std::string();
  return fail(fmt::format("Not allowed to open url {}{}", url, app));
}

}  // namespace vorn
