#pragma once
// The window work that code on other threads (the microphone monitor's meeting-start
// action) posts to the UI thread: the model prompt and the recorder of an automatic start.
// Posting never waits; a closure posted from the UI thread itself runs at once. (The
// prompt windows post their own: meeting_notifications/prompts.h.)
#include "src/host/app.h"
#include "src/services/services.h"

namespace vorn::ui_flows {

// The local models are missing: the settings window comes forward with the model prompt.
void post_model_prompt(host::App& app);

// The meeting-start action decided to record: the recorder opens as an automatic start
// without a meeting; a failure is "mic-monitor: failed to open recorder window: {}".
void post_automatic_recording(host::App& app, const Services& services);

}  // namespace vorn::ui_flows
