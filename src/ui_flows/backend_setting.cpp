/*
 * Reads the back-end choice from the settings store, falling back to the cloud back end when no
 * text is found.
 */
#include "src/ui_flows/backend_setting.h"

#include "src/core/settings_store.h"

namespace vorn::ui_flows {

std::string current_backend(host::App& app) {
  auto store = app.stores().load("settings.json");
  if (!store) return kCloudBackend;
  auto value = (*store)->get("backend");
  if (!value || !value->is_string()) return kCloudBackend;
  return value->get<std::string>();
}

}  // namespace vorn::ui_flows
