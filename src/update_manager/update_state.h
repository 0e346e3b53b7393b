#pragma once
// The update preferences, the time of the last completed check and the update that check
// found; the four persisted keys of "settings.json" and the page's view of the state.
#include <cstdint>
#include <optional>
#include <string>

#include "src/core/json.h"

namespace vorn {
class StoreRegistry;
}

namespace vorn::update_manager {

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kAutoCheckKey = "update.auto_check_enabled";
inline constexpr const char* kSkippedVersionKey = "update.skipped_version";
inline constexpr const char* kSnoozedUntilKey = "update.snoozed_until_unix";
inline constexpr const char* kLastCheckKey = "update.last_check_unix";

struct KnownUpdate {
  std::string version;
  std::string notes;  // empty when the feed has none
  bool mandatory = false;

  bool operator==(const KnownUpdate&) const = default;
};

struct UpdateState {
  std::optional<int64_t> last_check_unix;
  std::optional<KnownUpdate> latest_known;  // only in memory
  bool auto_check_enabled = true;
  std::optional<std::string> skipped_version;
  std::optional<int64_t> snoozed_until_unix;

  bool operator==(const UpdateState&) const = default;
};

// Reads the four keys; every key is judged by itself and a missing or mistyped value keeps
// its default. An unreadable store gives the defaults. Never fails, logs nothing.
UpdateState load_update_settings(StoreRegistry& stores);

// Writes all four keys (absent values delete their key) and saves. A store that cannot be
// opened or saved is ignored: the next successful save writes the values. Callers hold the
// state's mutex across the call, so the file follows the changes in their order.
void save_update_settings(StoreRegistry& stores, const UpdateState& state);

// The reply of `update_get_state`: the five snake_case keys in their fixed order, null for
// every absent value.
json::Value state_reply(const UpdateState& state);

}  // namespace vorn::update_manager
