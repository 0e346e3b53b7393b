#pragma once
// The compiled access list: which window may call which of the shell's plugin commands
// ("plugin:<plugin>|<command>"), resolved from the manifests and the capabilities when
// the application context is built.
//
// Threads: the table is immutable once built; any thread may run the checks at the same
// time without a lock.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/capabilities.h"
#include "config/manifests.h"
#include "src/core/result.h"

namespace vorn {

// Where the calling page comes from: the origin on which the shell serves the embedded
// front-end files (local), or any other address (remote).
struct PageOrigin {
  bool remote = false;
  std::string url;  // the page's address; only when remote

  static PageOrigin local() { return {}; }
  static PageOrigin remote_at(std::string url) { return {true, std::move(url)}; }
};

// The pages a grant is for: local pages, or remote pages whose address matches a pattern.
struct GrantOrigin {
  bool remote = false;
  std::string url_pattern;  // wildcard pattern over the whole address; only when remote

  bool matches(const PageOrigin& page) const;
  bool operator==(const GrantOrigin&) const = default;
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<std::string> windows;       // window label patterns ("*" any run, "?" one character)
  std::vector<std::string> webviews;      // web-view label patterns
  std::optional<std::uint64_t> scope_id;  // key of AccessTable::command_scopes

  bool operator==(const CommandGrant&) const = default;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// The outcome of one page call that may proceed.
struct CallPermit {
  // False for the program's own commands from a local page, which run without the table.
  bool checked = false;
  std::vector<CommandGrant> grants;  // the matching grants; empty when not checked
  // What the command may touch: the allow and deny values of the matching grants'
  // command scopes, in grant order, followed by those of the plugin's global scope.
  ScopeLists scope;
};

struct AccessTable {
  GrantMap allowed;                                    // command key -> grants, one entry per key any capability grants
  GrantMap denied;                                     // same shape; empty in this program
  std::map<std::uint64_t, ScopeLists> command_scopes;  // ids count from 1
  std::map<std::string, ScopeLists, std::less<>> global_scopes;  // plugin name -> scope
  bool own_commands_checked = false;                             // whether the program's own commands are in the table
  // Own commands that only some windows may call: command -> window label patterns.
  std::map<std::string, std::vector<std::string>, std::less<>> own_command_windows;

  // The grants of `key` that fit the caller, or nothing when the call is refused: a
  // denied entry fits the caller, the key has no allowed entry, or no allowed grant's
  // origin matches the page with a web-view pattern matching `webview_label` or a window
  // pattern matching `window_label`. Runs no command.
  std::optional<std::vector<CommandGrant>> check_command_access(std::string_view key, std::string_view window_label,
                                                                std::string_view webview_label,
                                                                const PageOrigin& origin) const;

  // The whole check the host makes before it routes any page call. Keys beginning with
  // "plugin:" are always checked; the program's own commands only from remote pages (or
  // when own_commands_checked is set), except those bound to some windows
  // (own_command_windows), which only those windows may call. Fails with "Command {key}
  // not allowed by ACL".
  // Unknown commands are the router's business: an unknown plugin key is refused here.
  Result<CallPermit> check_call(std::string_view key, std::string_view window_label, std::string_view webview_label,
                                const PageOrigin& origin) const;
};

// Resolves the capabilities against the manifests: every command a listed permission (or
// a member of a listed set) allows gets a grant for the capability's windows; a
// permission without commands adds its scope values to its plugin's global scope; a
// permission listed with scope values of its own gets a new command scope whose id its
// grants carry (a command reached through two permissions keeps both grants). Equal
// grants of one key are kept once. Fails with "capability `C`: unknown permission `ID`"
// for an identifier no manifest has.
Result<AccessTable> resolve_access_table(const ManifestMap& manifests, const std::vector<Capability>& capabilities);

// The opener's address check: `url` must match no deny value and at least one allow
// value of `scope`; each value is an object {"url": pattern} whose pattern matches the
// whole address, "*" standing for any run of characters, "/" included. Values of any
// other shape match nothing. Fails with "Not allowed to open url URL", followed by
// " with APP" when the caller named an application to open it with.
Status check_open_url(std::string_view url, const ScopeLists& scope, std::optional<std::string_view> with = {});

}  // namespace vorn
