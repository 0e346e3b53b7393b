#pragma once
// The host's own facilities as page commands ("plugin:<plugin>|<command>"): events,
// the settings store, window control, the folder dialog, the opener and notifications.
// Every call passes the window permission check first.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/manifests.h"
#include "src/host/app.h"

namespace vorn {
class SettingsStore;
}

namespace vorn::host {

// What the permission check decided for one call, and the scope values the command
// sees (only the opener's address patterns use them).
struct AccessDecision {
  bool allowed = true;
  std::string refusal;  // when refused
  ScopeLists scope;     // scope values of the matching grants, then the plugin's global scope
};

AccessDecision check_access(const AppContext& context, const Invocation& invocation);

class PluginHost {
 public:
  // UI thread.
  void handle(App& app, Invocation& invocation, Reply& reply, const App::CommandHandler& commands);

 private:
  struct Call;
  using Handler = void (PluginHost::*)(Call&);
  void route_plugin(Call& call);

  void event_listen(Call&);
  void event_unlisten(Call&);
  void event_emit(Call&);
  void event_emit_to(Call&);
  void store_command(Call&);
  void window_command(Call&);
  void window_get_all(Call&);
  void dialog_open(Call&);
  void opener_open_url(Call&);
  void opener_reveal(Call&);
  void notification_command(Call&);

  std::mutex stores_mutex_;
  std::map<std::string, uint64_t> store_ids_;                        // guarded by stores_mutex_
  std::map<uint64_t, std::shared_ptr<SettingsStore>> stores_by_id_;  // guarded by stores_mutex_
  uint64_t next_store_id_ = 1;                                       // guarded by stores_mutex_
};

}  // namespace vorn::host
