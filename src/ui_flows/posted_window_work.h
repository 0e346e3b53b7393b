#pragma once
// The closures that code on other threads posts to the UI thread so that prompt windows
// open, close and resize there and the recorder opens for an automatic start. Posting
// never waits; a closure posted from the UI thread itself runs at once. Failures are
// ignored unless a line of standard error is named.
#include <functional>
#include <optional>
#include <string>

#include "src/core/result.h"
#include "src/host/app.h"
#include "src/services/services.h"

namespace vorn::ui_flows {

inline constexpr double kPromptWidth = 386;  // logical pixels, every prompt window

// The local models are missing: the settings window comes forward with the model prompt.
void post_model_prompt(host::App& app);

// The meeting-start action decided to record: the recorder opens as an automatic start
// without a meeting; a failure is "mic-monitor: failed to open recorder window: {}".
void post_automatic_recording(host::App& app, const Services& services);

// Sets the prompt window `label` to 386 x `height` when it still exists.
void post_prompt_resize(host::App& app, std::string label, double height);

// Runs a prompt window's opener with its subtitle; a failure is `failure_prefix` followed
// by the opener's text (e.g. "silence-prompt: failed to open prompt window: ").
void post_prompt_open(host::App& app, std::function<Status(host::App&, const std::optional<std::string>&)> opener,
                      std::optional<std::string> subtitle, std::string failure_prefix);

// Runs a prompt window's closer.
void post_prompt_close(host::App& app, std::function<void(host::App&)> closer);

}  // namespace vorn::ui_flows
