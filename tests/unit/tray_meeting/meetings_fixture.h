#pragma once
// The meetings features on the headless application: the shell fixture with the cloud
// client pointed at the fake service on 127.0.0.1, a stored session, the featured state,
// the tray with the meeting texts of Europe/Berlin, and the lines written to standard error.
#include <mutex>
#include <string>
#include <vector>

#include <date/tz.h>
#include "src/cloud/service.h"
#include "src/core/log.h"

#include "src/recording_state/recording_state.h"
#include "src/tray/featured_meeting.h"
#include "src/tray/tray.h"
#include "src/tray_meeting/tracker.h"
#include "tests/fakes/fake_service.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/unit/commands/shell_fixture.h"

namespace vorn::testing {

using fakes::FakeResponse;
using fakes::FakeService;
using fakes::RecordedRequest;

class MeetingsFixture : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    auto started = FakeService::start();
    ASSERT_TRUE(started) << started.error();
    fake_ = std::move(*started);
    cloud::CloudOptions options;
    options.api_base = fake_->base_url();
    options.client.allow_loopback_http = true;
    zone_ = date::locate_zone("Europe/Berlin");
    ServiceParts parts = test_service_parts(
        std::make_shared<const tray::FeaturedMeetingTexts>(tray_meeting::featured_meeting_texts(*zone_)));
    parts.cloud = options;
    parts.zone = zone_;
    build_shell_services(std::move(parts));
    service_ = services_->cloud.shared();
    ASSERT_TRUE(tray::create_tray(*services_->tray, [](const std::string&) {}));
    ASSERT_TRUE(service_->store_session_token("tok-1"));
  }
  void TearDown() override {
    runtime_->stop(std::chrono::milliseconds(200));
    fake_->stop();
    ShellFixture::TearDown();
  }

  std::vector<std::string> log_lines() { return log_.lines(); }
  // Requests the fake received for `path`.
  std::vector<RecordedRequest> requests_to(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& r : fake_->requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // Runs UI closures until `count` have run in all since the last reset.
  bool pump_closures(size_t count) {
    return testing_tools::eventually([&] {
      drained_ += platform_->drain();
      return drained_ >= count;
    });
  }

  std::unique_ptr<FakeService> fake_;
  std::shared_ptr<cloud::CloudService> service_;
  const date::time_zone* zone_ = nullptr;
  size_t drained_ = 0;
  testing_tools::LogCapture log_;
};

}  // namespace vorn::testing
