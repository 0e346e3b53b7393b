#include "src/ui_flows/backend_choice.h"

#include "src/cloud/session.h"
#include "src/host/ui_await.h"
#include "src/model_manager/readiness.h"
#include "src/ui_flows/windows.h"
#include "src/vault/recording_store.h"

namespace vorn::ui_flows {

boost::asio::awaitable<bool> ensure_backend_ready(host::App& app, const Services& services) {
  if (current_backend(app) == kLocalBackend) {
    if (model_manager::local_models_ready(services.store->data_root_dir())) co_return true;
    co_await host::on_ui(app, [&app] { show_model_prompt(app); });
    co_return false;
  }
  // A stored session that the service still accepts (one it refuses is forgotten there).
  if (co_await cloud::cloud_session_ready(*services.cloud)) co_return true;
  // Not signed in: the settings window comes forward before the page hears why.
  co_await host::on_ui(app, [&app] {
    log_open_failure("settings", open_settings_window(app));
    app.emit(kShowSignInPromptEvent, nullptr);
  });
  co_return false;
}

}  // namespace vorn::ui_flows
