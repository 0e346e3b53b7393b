#include "src/update_manager/update_state.h"

#include <limits>

#include "src/core/settings_store.h"

namespace vorn::update_manager {

namespace {

// Whole numbers within the signed 64-bit range only: a number written with a fraction or
// an exponent is held as floating point and does not count, nor does one above the range.
std::optional<int64_t> stored_i64(const std::optional<json::Value>& value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto n = value->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

void put_optional(SettingsStore& store, const char* key, const std::optional<json::Value>& value) {
  // A failed save is dropped: the store takes that key's change back, and the update state,
  // which keeps every value, writes it again with its next save.
  if (value)
    (void)store.set(key, *value);
  else
    (void)store.remove(key);
}

json::Value or_null(const std::optional<int64_t>& value) { return value ? json::Value(*value) : json::Value(nullptr); }

}  // namespace

UpdateState load_update_settings(StoreRegistry& stores) {
  UpdateState state;
  auto store = stores.load(kSettingsFile);
  if (!store) return state;
  if (auto value = (*store)->get(kAutoCheckKey); value && value->is_boolean())
    state.auto_check_enabled = value->get<bool>();
  if (auto value = (*store)->get(kSkippedVersionKey); value && value->is_string())
    state.skipped_version = value->get<std::string>();
  state.snoozed_until_unix = stored_i64((*store)->get(kSnoozedUntilKey));
  state.last_check_unix = stored_i64((*store)->get(kLastCheckKey));
  return state;
}

void save_update_settings(StoreRegistry& stores, const UpdateState& state) {
  auto opened = stores.load(kSettingsFile);
  if (!opened) return;
  SettingsStore& store = **opened;
  (void)store.set(kAutoCheckKey, state.auto_check_enabled);
  put_optional(store, kSkippedVersionKey,
               state.skipped_version ? std::optional<json::Value>(*state.skipped_version) : std::nullopt);
  put_optional(store, kSnoozedUntilKey,
               state.snoozed_until_unix ? std::optional<json::Value>(*state.snoozed_until_unix) : std::nullopt);
  put_optional(store, kLastCheckKey,
               state.last_check_unix ? std::optional<json::Value>(*state.last_check_unix) : std::nullopt);
}

json::Value state_reply(const UpdateState& state) {
  json::Value reply = json::Value::object();
  reply["last_check_unix"] = or_null(state.last_check_unix);
  if (state.latest_known) {
    json::Value known = json::Value::object();
    known["version"] = state.latest_known->version;
    known["notes"] = state.latest_known->notes;
    known["mandatory"] = state.latest_known->mandatory;
    reply["latest_known"] = std::move(known);
  } else {
    reply["latest_known"] = nullptr;
  }
  reply["auto_check_enabled"] = state.auto_check_enabled;
  reply["skipped_version"] = state.skipped_version ? json::Value(*state.skipped_version) : json::Value(nullptr);
  reply["snoozed_until_unix"] = or_null(state.snoozed_until_unix);
  return reply;
}

}  // namespace vorn::update_manager
