#pragma once
// Builds the program's services (src/services/services.h), each over the ones it needs, in
// the order of the structure's members. Nothing is contacted yet: the sound server, the
// cloud service and the channel are first reached when used.
#include <filesystem>
#include <functional>
#include <memory>

#include <date/tz.h>

#include "src/audio/capture_sessions.h"
#include "src/audio/loopback_source.h"
#include "src/audio/microphone_source.h"
#include "src/cloud/service.h"
#include "src/core/result.h"
#include "src/host/app.h"
#include "src/meeting_notifications/session.h"
#include "src/services/services.h"
#include "src/tray/featured_meeting.h"

namespace vorn {

// What the services are built over besides the application: the sound server's two
// parts, the cloud and channel addresses, the local zone and the tray's meeting texts.
// The program takes default_service_parts(); a test gives fakes.
struct ServiceParts {
  std::shared_ptr<audio::LoopbackSource> loopback;
  std::shared_ptr<audio::CaptureSessions> capture_sessions;
  // None: a recording that wants the microphone cannot start ("this build has no such source").
  std::shared_ptr<audio::MicrophoneSource> microphone;
  cloud::CloudOptions cloud;
  // Refused addresses leave the program without the channel (one line on standard error).
  Result<meeting_notifications::ChannelOptions> channel;
  const date::time_zone* zone = nullptr;
  std::shared_ptr<const tray::FeaturedMeetingTexts> texts;
  // Runs before each write of the store with the file it is for (tests hold a write or fail
  // it: storage::Environment::with_write_hook); none in the program.
  std::function<Status(const std::filesystem::path& target)> store_write_hook;
};

// The desktop's sound server, the built-in addresses with the test-hook overrides, the
// local zone and its meeting texts. Fails only when an override of the cloud addresses is
// refused.
Result<ServiceParts> default_service_parts();

// The services of `app` over `parts` and the process environment's data root, built at the
// address they keep, each member over the ones above it: the microphone monitor's
// meeting-start prompt opens the recorder over the whole structure, which is complete
// before the prompt can run. Building installs the app's page-lost handler. The services
// must outlive the app's UI loop and every task (closures of its members refer to them).
// `parts.loopback`, `parts.capture_sessions` and `parts.zone` must be set. UI thread,
// before the loop runs.
class ProgramServices final : public Services {
 public:
  ProgramServices(host::App& app, ServiceParts parts);
  ProgramServices(const ProgramServices&) = delete;
  ProgramServices& operator=(const ProgramServices&) = delete;

 private:
  // The members up to the microphone monitor, built in order.
  struct Earlier;
  static Earlier build_earlier(host::App& app, ServiceParts parts);
  ProgramServices(host::App& app, Earlier earlier);
};

std::unique_ptr<const ProgramServices> build_services(host::App& app, ServiceParts parts);
// The same over default_service_parts().
Result<std::unique_ptr<const ProgramServices>> build_services(host::App& app);

}  // namespace vorn
