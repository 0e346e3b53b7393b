#include "src/ui_flows/lead_ins.h"

#include "src/core/settings_store.h"
#include "src/mic_capture/lead_in.h"

namespace vorn::ui_flows {

void listen_before_recorder_page(host::App& app, mic_capture::MicrophoneLeadIn& microphone,
                                 mic_capture::MicrophoneLeadIn& system) {
  // The sources the recorder page will record: each unless its switch is off (the system sound
  // even where the platform cannot: the lead-in then finds no output and holds nothing).
  auto wanted = [&app](const char* key) { return switched_on(app.stores(), "settings.json", key); };
  if (!wanted("recordMicEnabled")) return;
  microphone.start();
  // The page joins the system sound where it joins the microphone's: without that, nothing takes it.
  if (wanted("recordSystemAudioEnabled")) system.start();
}

void stop_listening_before_recorder_page(mic_capture::MicrophoneLeadIn& microphone,
                                         mic_capture::MicrophoneLeadIn& system) {
  microphone.discard();
  system.discard();
}

}  // namespace vorn::ui_flows
