#pragma once
// The cloud client against the fake service on 127.0.0.1: a runtime, a manual clock, a
// store folder of its own, the service pointed at the fake, and recorders for the events
// and the browser opener.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/cloud/service.h"
#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/host/facilities.h"
#include "tests/fakes/await.h"
#include "tests/fakes/fake_service.h"
#include "tests/fakes/raw_client.h"
#include "tests/support/eventually.h"
#include "tests/unit/cloud/cloud_test_support.h"

namespace vorn::cloud {

using fakes::FakeResponse;
using fakes::FakeService;
using fakes::RecordedRequest;
using namespace std::chrono_literals;

// What the calling window hears, in order.
class EventLog {
 public:
  std::function<void(const std::string&, const json::Value&)> sink() {
    return [this](const std::string& event, const json::Value& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, payload);
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = testing_tools::kEventuallyBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }
  std::vector<std::pair<std::string, json::Value>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json::Value>> events_;  // guarded by mutex_
};

// The host's opener as the sign-in sees it: records every address; may be told to fail.
class RecordingOpener : public host::Opener {
 public:
  Status open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
    urls_.push_back(url);
    return ok();
  }
  Status open_path(const std::string&) override { return fail("not in this test"); }
  Status reveal_item(const std::string&) override { return fail("not in this test"); }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> urls_;       // guarded by mutex_
  std::optional<std::string> failure_;  // guarded by mutex_
};

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeService::start();
    ASSERT_TRUE(started) << started.error();
    fake = std::move(*started);
    service = std::make_unique<CloudService>(options_for(fake->base_url()), stores, clock);
  }
  void TearDown() override {
    if (service) service->sign_in_slot().cancel();
    runtime.stop(2s);
  }

  static CloudOptions options_for(const std::string& base) {
    CloudOptions options;
    options.api_base = base;
    options.web_app_base = "https://app.example.test";
    options.client.allow_loopback_http = true;
    return options;
  }
  void rebuild(CloudOptions options) { service = std::make_unique<CloudService>(std::move(options), stores, clock); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return fakes::await(runtime, std::move(task));
  }

  std::string session_file_text() const { return read_file(folder.path() / "app" / "session.json"); }

  // Waits (bounded) until nothing accepts connections on `port` any more.
  static bool port_closes(uint16_t port) {
    return testing_tools::eventually([&] { return !fakes::port_accepts(port); });
  }

  // Declared first so it is destroyed last, after everything its tasks use.
  Runtime runtime{Runtime::Options{.workers = 2, .blocking_threads = 1}};
  ManualClock clock;
  TempFolder folder;
  StoreRegistry stores{folder.path() / "app"};
  std::unique_ptr<FakeService> fake;
  std::unique_ptr<CloudService> service;
};

}  // namespace vorn::cloud
