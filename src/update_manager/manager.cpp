/*
 * Builds the shared Manager around the update settings loaded from the given registry.
 */
#include "src/update_manager/manager.h"

#include "src/core/settings_store.h"

namespace vorn::update_manager {

std::shared_ptr<Manager> load_update_manager(StoreRegistry& stores) {
  return std::make_shared<Manager>(load_update_settings(stores));
}

}  // namespace vorn::update_manager
