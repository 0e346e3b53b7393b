#pragma once
// The parts a test builds the program's services over (build_services in
// src/main/build_services.h): the fake loopback source and capture sessions (no sound
// server is contacted), a cloud client whose service address refuses at once on 127.0.0.1 (a test
// that talks to the service points them at its fake), the built-in channel addresses, UTC
// and no meeting texts. A test changes the member it needs before building.
#include <memory>

#include <date/tz.h>

#include "src/audio/fake/fake_audio.h"
#include "src/main/build_services.h"
#include "src/meeting_notifications/session.h"

namespace vorn::testing {

// Nothing listens on the discard port of the loopback interface.
inline constexpr const char* kRefusingAddress = "http://127.0.0.1:9";

inline ServiceParts test_service_parts(std::shared_ptr<const tray::FeaturedMeetingTexts> texts = nullptr) {
  ServiceParts parts;
  parts.loopback = std::make_shared<audio::FakeLoopbackSource>();
  parts.capture_sessions = std::make_shared<audio::FakeCaptureSessions>();
  parts.cloud.api_base = kRefusingAddress;
  parts.cloud.client.allow_loopback_http = true;
  parts.channel = meeting_notifications::default_channel_options();
  parts.zone = date::locate_zone("UTC");
  parts.texts = std::move(texts);
  return parts;
}

}  // namespace vorn::testing
