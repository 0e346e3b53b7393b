#pragma once
// The back end the user chose: "local" (transcribed on this machine) or "morva" (the service).
#include <string>

#include "src/host/app.h"

namespace vorn::ui_flows {

inline constexpr const char* kLocalBackend = "local";
inline constexpr const char* kCloudBackend = "morva";

// The text under "backend" in "settings.json" unchanged; "morva" when the key is missing,
// not a string, or the store cannot be opened. Never fails. Any thread.
std::string current_backend(host::App& app);

}  // namespace vorn::ui_flows
