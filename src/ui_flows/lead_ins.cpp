#include "src/ui_flows/lead_ins.h"

#include "src/core/settings_store.h"
#include "src/mic_capture/lead_in.h"

namespace vorn::ui_flows {

namespace {

// The recording sources the recorder page will use: the microphone unless it was switched off
// (an older store without the key records it).
bool microphone_wanted(host::App& app) {
  auto store = app.stores().load("settings.json");
  if (!store) return true;
  auto value = (*store)->get("recordMicEnabled");
  return !(value && value->is_boolean() && !value->get<bool>());
}

// The system sound likewise: the page records it unless it was switched off (or the platform
// cannot, when the lead-in finds no output to listen to and holds nothing).
bool system_audio_wanted(host::App& app) {
  auto store = app.stores().load("settings.json");
  if (!store) return true;
  auto value = (*store)->get("recordSystemAudioEnabled");
  return !(value && value->is_boolean() && !value->get<bool>());
}

}  // namespace

void listen_before_recorder_page(host::App& app, mic_capture::MicrophoneLeadIn& microphone,
                                 mic_capture::MicrophoneLeadIn& system) {
  if (!microphone_wanted(app)) return;
  microphone.start();
  // The page joins the system sound where it joins the microphone's: without that, nothing takes it.
  if (system_audio_wanted(app)) system.start();
}

void stop_listening_before_recorder_page(mic_capture::MicrophoneLeadIn& microphone,
                                         mic_capture::MicrophoneLeadIn& system) {
  microphone.discard();
  system.discard();
}

}  // namespace vorn::ui_flows
