#include "src/update_manager/manager.h"

#include "src/core/settings_store.h"
#include "src/host/app.h"

namespace vorn::update_manager {

void register_update_manager(host::App& app) {
  app.manage(std::make_shared<Manager>(load_update_settings(app.stores())));
}

}  // namespace vorn::update_manager
