#include "src/commands/platform_commands.h"

namespace vorn::commands {

json::Value platform_capabilities() {
  using json::Value;
  Value out = Value::object();
  out["os"] = "linux";
  out["localBackend"] = Value::object({{"supported", true}, {"engine", "cpp-sidecar"}});
  // Linux has no single sound, notification or microphone settings page to send the user to.
  out["systemAudio"] = Value::object({{"supported", true}, {"settingsUrl", nullptr}});
  out["autoRecord"] = Value::object({{"supported", true}});
  out["nativeShare"] = Value::object({{"supported", false}});
  out["notificationSettingsUrl"] = nullptr;
  out["microphoneSettingsUrl"] = nullptr;
  return out;
}

}  // namespace vorn::commands
