#pragma once
// The capabilities the program declares: which window labels hold which permissions.
// The access table is resolved from these and the manifests when the context is built.
#include <optional>
#include <string>
#include <vector>

#include "config/manifests.h"

namespace vorn {

// One permission as a capability lists it: a full identifier ("core:window:allow-close",
// "store:default") and, optionally, scope values of the capability's own.
struct CapabilityPermission {
  std::string identifier;
  std::optional<ScopeLists> scope;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // window label patterns
  std::vector<std::string> webviews;     // web-view label patterns
  bool local = true;                     // granted to pages of the program's own origin only
  std::vector<std::string> remote_urls;  // address patterns of remote pages when !local
  std::vector<CapabilityPermission> permissions;
  // The program's own commands that only this capability's windows may call (every other
  // own command is open to every page of the program's origin).
  std::vector<std::string> own_commands;
};

// The five capabilities of the program:
// - "app-windows": the nine windows other than `meeting-picker` share one grant;
// - "settings-folder-dialog": only `settings` may open the folder dialog;
// - "recorder-window-position": only `waveform` may move itself;
// - "recorder-draft": only `waveform` may hand over the audio it is recording;
// - "recorder-log": only `waveform` may write to the program's log.
std::vector<Capability> app_capabilities();

}  // namespace vorn
