/*
 * Compiles capabilities into per-command grant lists and answers whether a caller fits them. For
 * each capability, the resolver expands the listed identifiers into manifest permissions, settles
 * which scope their grants carry, and files one grant per origin under each command key. A lookup
 * then filters the lists by page origin and by window or web-view label, with denials consulted
 * before allowances. The first identifier that can't be resolved fails the whole build.
 */
#include "config/access_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "config/wildcard.h"

namespace vorn {
namespace {

// Sets may name sets; a deeper chain than this is a mistake in the table.
constexpr int kMaxSetDepth = 8;

// Borrows the permission from the manifest map, which must therefore outlive the resolving.
struct ResolvedPermission {
  std::string manifest_key;
  const Permission* permission;
};

// Manifest keys "core:<plugin>" give command keys named after <plugin> alone.
std::string plugin_name(std::string_view manifest_key) {
  constexpr std::string_view kCorePrefix = "core:";
  if (manifest_key.starts_with(kCorePrefix)) manifest_key.remove_prefix(kCorePrefix.size());
  return std::string(manifest_key);
}

// Equality includes the scope id, so grants that differ only in their scope stay separate entries.
void add_unique(std::vector<CommandGrant>& grants, const CommandGrant& grant) {
  if (std::find(grants.begin(), grants.end(), grant) == grants.end()) grants.push_back(grant);
}

void append_unique(std::vector<nlohmann::json>& to, const std::vector<nlohmann::json>& values) {
  for (const auto& v : values) {
    if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
  }
}

class Resolver {
 public:
  explicit Resolver(const ManifestMap& manifests) : manifests_(manifests) {}

  // May stop halfway with earlier permissions already in the table, so the table is to be dropped
  // on failure, as resolve_access_table does.
  Status add_capability(const Capability& capability) {
    for (const std::string& command : capability.own_commands) {
      auto& windows = table_.own_command_windows[command];
      // Capabilities naming the same command add up: its windows are the union of their patterns.
      windows.insert(windows.end(), capability.windows.begin(), capability.windows.end());
    }
    for (const CapabilityPermission& entry : capability.permissions) {
      std::vector<ResolvedPermission> resolved;
      if (auto s = expand(entry.identifier, 0, resolved); !s) return s;
      // One command scope per listed permission, shared by all its commands.
      std::optional<std::uint64_t> entry_scope_id;
      for (const ResolvedPermission& r : resolved) add_permission(capability, entry, r, entry_scope_id);
    }
    return ok();
  }

  AccessTable take() { return std::move(table_); }

 private:
  // Turns a permission or set identifier into the permissions it stands for.
  Status expand(std::string_view identifier, int depth, std::vector<ResolvedPermission>& out) const {
    // The listed identifier has depth 0 and each nested set adds one, so depth 8 still passes and
    // 9 fails. This also ends the recursion for a set that contains itself.
    if (depth > kMaxSetDepth) return fail(fmt::format("permission set `{}` nests too deep", identifier));
    // The last colon splits, because the manifest key may hold one itself: "core:window:default"
    // gives the key "core:window" and the name "default".
    std::size_t colon = identifier.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("unknown permission `{}`", identifier));
    std::string key(identifier.substr(0, colon));
    std::string name(identifier.substr(colon + 1));
    auto manifest = manifests_.find(key);
    if (manifest == manifests_.end()) return fail(fmt::format("unknown permission `{}`", identifier));
    // Without a default set, "default" falls through and is looked up as an ordinary permission
    // name.
    if (name == "default" && manifest->second.default_set) {
      for (const std::string& member : manifest->second.default_set->permissions) {
        // A member without a colon belongs to the set's own manifest; one with a colon is already
        // a full identifier and may lead to another manifest.
        std::string full = member.find(':') == std::string::npos ? key + ":" + member : member;
        if (auto s = expand(full, depth + 1, out); !s) return s;
      }
      return ok();
    }
    auto permission = manifest->second.permissions.find(name);
    if (permission == manifest->second.permissions.end()) {
      return fail(fmt::format("unknown permission `{}`", identifier));
    }
    out.push_back({key, &permission->second});
    return ok();
  }

  void add_permission(const Capability& capability, const CapabilityPermission& entry, const ResolvedPermission& r,
                      std::optional<std::uint64_t>& entry_scope_id) {
    const Permission& permission = *r.permission;
    std::string plugin = plugin_name(r.manifest_key);
    if (permission.commands_allow.empty() && permission.commands_deny.empty()) {
      // Scope values without a command widen every command of the plugin, for every
      // window. A capability's own values stay with its grants and so have no place here.
      if (permission.scope && !permission.scope->empty()) add_global_scope(plugin, *permission.scope);
      return;
    }
    std::optional<std::uint64_t> scope_id;
    if (permission.scope) {
      // Works on a copy, so the entry's values widen this capability's scope only and the
      // manifest's permission stays as it was for other capabilities.
      ScopeLists combined = *permission.scope;
      if (entry.scope) {
        append_unique(combined.allow, entry.scope->allow);
        append_unique(combined.deny, entry.scope->deny);
      }
      scope_id = new_command_scope(std::move(combined));
    } else if (entry.scope) {
      // Created on first use, then reused through the caller's variable: a set of three
      // permissions without scopes of their own, listed with one scope, yields one id and not
      // three.
      if (!entry_scope_id) entry_scope_id = new_command_scope(*entry.scope);
      scope_id = entry_scope_id;
    }
    // Denials are filed with the same origins, windows and scope id as allowances, so they bind
    // only the callers this capability covers.
    for (const CommandGrant& grant : grants_for(capability, scope_id)) {
      for (const std::string& command : permission.commands_allow) {
        add_unique(table_.allowed[fmt::format("plugin:{}|{}", plugin, command)], grant);
      }
      for (const std::string& command : permission.commands_deny) {
        add_unique(table_.denied[fmt::format("plugin:{}|{}", plugin, command)], grant);
      }
    }
  }

  void add_global_scope(const std::string& plugin, const ScopeLists& scope) {
    ScopeLists& global = table_.global_scopes[plugin];
    append_unique(global.allow, scope.allow);
    append_unique(global.deny, scope.deny);
  }

  std::uint64_t new_command_scope(ScopeLists scope) {
    std::uint64_t id = next_scope_id_++;
    table_.command_scopes.emplace(id, std::move(scope));
    return id;
  }

  // One grant for local pages, or one for each remote address pattern.
  static std::vector<CommandGrant> grants_for(const Capability& capability, std::optional<std::uint64_t> scope_id) {
    std::vector<CommandGrant> grants;
    auto make = [&](GrantOrigin origin) {
      grants.push_back(CommandGrant{std::move(origin), capability.windows, capability.webviews, scope_id});
    };
    if (capability.local) {
      make(GrantOrigin{});
    } else {
      // A capability that is neither local nor has remote addresses yields no grants, and its
      // commands then get no entry from it.
      for (const std::string& url : capability.remote_urls) make(GrantOrigin{true, url});
    }
    return grants;
  }

  const ManifestMap& manifests_;
  AccessTable table_;
  std::uint64_t next_scope_id_ = 1;
};

bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return wildcard_match(pattern, label); });
}

std::vector<CommandGrant> matching_grants(const std::vector<CommandGrant>& grants, std::string_view window_label,
                                          std::string_view webview_label, const PageOrigin& origin) {
  std::vector<CommandGrant> matching;
  for (const CommandGrant& grant : grants) {
    if (!grant.origin.matches(origin)) continue;
    // Either label is enough: a matching window pattern admits every web view in that window,
    // whatever the web-view patterns say.
    if (any_matches(grant.webviews, webview_label) || any_matches(grant.windows, window_label)) {
      matching.push_back(grant);
    }
  }
  return matching;
}

}  // namespace

// Local and remote never cross: a local grant doesn't fit a remote page, and a remote pattern is
// not even tried against a local one.
bool GrantOrigin::matches(const PageOrigin& page) const {
  if (!remote) return !page.remote;
  return page.remote && wildcard_match(url_pattern, page.url);
}

std::optional<std::vector<CommandGrant>> AccessTable::check_command_access(std::string_view key,
                                                                           std::string_view window_label,
                                                                           std::string_view webview_label,
                                                                           const PageOrigin& origin) const {
  // Denials come first and win over any allowance. Their scope plays no part here: a fitting
  // denied grant refuses the command outright.
  if (auto denied_entry = denied.find(key); denied_entry != denied.end()) {
    if (!matching_grants(denied_entry->second, window_label, webview_label, origin).empty()) return std::nullopt;
  }
  auto allowed_entry = allowed.find(key);
  if (allowed_entry == allowed.end()) return std::nullopt;
  std::vector<CommandGrant> grants = matching_grants(allowed_entry->second, window_label, webview_label, origin);
  // A key with grants that don't fit the caller is refused just like an unknown key, so a returned
  // list is never empty.
  if (grants.empty()) return std::nullopt;
  return grants;
}

Result<AccessTable> resolve_access_table(const ManifestMap& manifests, const std::vector<Capability>& capabilities) {
  Resolver resolver(manifests);
  for (const Capability& capability : capabilities) {
    if (auto s = resolver.add_capability(capability); !s) {
      return fail(fmt::format("capability `{}`: {}", capability.identifier, s.error()));
    }
  }
  // Moves the table out, which leaves the resolver spent; this has to be its last use.
  return resolver.take();
}

}  // namespace vorn
