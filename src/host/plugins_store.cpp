// The settings-store facility: one store object per file name, shared by every window
// and the back end, saved on every change.
#include <fmt/format.h>

#include "src/core/settings_store.h"
#include "src/host/plugin_call.h"

namespace vorn::host {

// load and get_store turn a file name into a numeric id; the other commands name their store by
// that id, sent as `rid`.
void PluginHost::store_command(Call& call) {
  const std::string& c = call.command;
  if (c == "load" || c == "get_store") {
    auto path = call.text("path");
    if (!path) return call.reply->error(path.error());
    // Held through the load as well, so two loads of one path cannot create two stores: the second
    // finds the first one's id.
    std::lock_guard lock(stores_mutex_);
    if (auto it = store_ids_.find(*path); it != store_ids_.end()) return call.reply->json(it->second);
    // Unlike load, get_store opens nothing and answers null for a path not loaded yet.
    if (c == "get_store") return call.reply->json(nullptr);
    auto store = call.app.stores().load(*path);
    if (!store) return call.reply->error(store.error());
    uint64_t id = next_store_id_++;
    store_ids_[*path] = id;
    stores_by_id_[id] = *store;
    return call.reply->json(id);
  }

  auto rid = call.number("rid");
  if (!rid) return call.reply->error(rid.error());
  std::shared_ptr<SettingsStore> store;
  {
    // The lock covers only the lookup. The copied pointer keeps the store alive afterwards, so
    // reading or saving it does not hold up calls for other stores.
    std::lock_guard lock(stores_mutex_);
    auto it = stores_by_id_.find(*rid);
    if (it != stores_by_id_.end()) store = it->second;
  }
  if (!store) return call.reply->error(fmt::format("store with rid {} not found", *rid));

  // Runs the action only when `key` could be read; otherwise the error has been sent and the
  // action must not reply again.
  auto with_key = [&](auto&& action) {
    auto key = call.text("key");
    if (!key) return call.reply->error(key.error());
    action(*key);
  };
  if (c == "get") {
    return with_key([&](const std::string& key) {
      auto value = store->get(key);
      // The second element tells a stored null, [null, true], from a missing key, [null, false].
      call.reply->json(Json::array({value ? *value : Json(nullptr), value.has_value()}));
    });
  }
  if (c == "set") {
    // An absent `value` is stored as null.
    return with_key([&](const std::string& key) { call.answer(store->set(key, call.optional("value"))); });
  }
  if (c == "has") return with_key([&](const std::string& key) { call.reply->json(store->has(key)); });
  if (c == "delete") {
    return with_key([&](const std::string& key) {
      auto removed = store->remove(key);
      if (!removed) return call.reply->error(removed.error());
      call.reply->json(*removed);
    });
  }
  if (c == "keys") {
    Json out = Json::array();
    for (auto& k : store->keys()) out.push_back(k);
    return call.reply->json(std::move(out));
  }
  if (c == "values") {
    Json out = Json::array();
    for (auto& v : store->values()) out.push_back(v);
    return call.reply->json(std::move(out));
  }
  if (c == "entries") {
    Json out = Json::array();
    for (auto& [k, v] : store->entries()) out.push_back(Json::array({k, v}));
    return call.reply->json(std::move(out));
  }
  if (c == "length") return call.reply->json(store->length());
  if (c == "clear" || c == "reset") return call.answer(store->clear());
  if (c == "reload") return call.answer(store->reload());
  if (c == "save") return call.answer(store->save());
  call.reply->error(fmt::format("Command {} not found", c));
}

}  // namespace vorn::host
