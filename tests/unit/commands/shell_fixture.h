#pragma once
// A whole application on the headless host for the shell's tests: a fresh App with its
// own settings folder and data root, a runtime, a manual clock, and a record of every
// event sent. The test thread is the UI thread; pump_until() runs its queued closures.
// A test that uses the program's services builds them with build_shell_services(): all of
// them real over the fixture's data root, with the sound server's parts faked.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "src/commands/dispatcher.h"
#include "src/core/clock.h"
#include "src/core/runtime.h"
#include "src/core/settings_store.h"
#include "src/host/app.h"
#include "src/host/headless/headless_platform.h"
#include "src/recording_state/recording_state.h"
#include "src/services/services.h"
#include "src/tray/tray.h"
#include "tests/support/eventually.h"
#include "tests/unit/commands/services_builder.h"

namespace vorn::testing {

struct SentEvent {
  std::string event;
  std::string target;
  host::Json payload;
};

class EventLog final : public host::AppObserver {
 public:
  void event_sent(const std::string& event, const std::string& target, const host::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event, target, payload});
  }
  std::vector<SentEvent> named(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<SentEvent> out;
    for (const SentEvent& e : events_)
      if (e.event == event) out.push_back(e);
    return out;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const SentEvent& e : events_) out.push_back(e.event);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;  // guarded by mutex_
};

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vorn-shell-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "root");
    ::setenv("MORVA_ROOT", (dir_ / "root").c_str(), 1);
    auto context = build_app_context(nullptr);
    ASSERT_TRUE(context) << context.error();
    clock_ = std::make_shared<ManualClock>();
    runtime_ = std::make_shared<Runtime>(Runtime::Options{2, 2});
    auto platform = std::make_unique<host::HeadlessPlatform>();
    platform_ = platform.get();
    host::AppServices services{make_shared_ref<const AppContext>(std::move(*context)), SharedRef<Runtime>(runtime_),
                               SharedRef<Clock>(clock_), make_shared_ref<StoreRegistry>(dir_ / "config")};
    app_ = std::make_unique<host::App>(std::move(services), std::move(platform));
    app_->set_observer(&events_);
  }

  void TearDown() override {
    runtime_->stop(std::chrono::milliseconds(200));
    services_.reset();
    app_.reset();
    clock_.reset();
    runtime_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The program's services over `parts` (test_service_parts() unless given): the tray with
  // the meeting texts of `parts`, none by default.
  void build_shell_services(ServiceParts parts = test_service_parts()) {
    services_ = build_services(*app_, std::move(parts));
  }
  // The page's commands, served from `services_` as they are when a command comes.
  void serve_commands() {
    app_->set_command_handler([this](host::App& app, host::Invocation& invocation, host::Reply& reply) {
      return commands::invoke_handler(app, *services_, invocation, reply);
    });
  }

  // Runs the UI thread's queued closures until `done` holds.
  bool pump_until(const std::function<bool()>& done) {
    return testing_tools::eventually([&] {
      platform_->drain();
      return done();
    });
  }

  // Calls a command as a page of `window` does and waits for its one reply.
  host::ReplyValue call(const std::string& name, host::Json args = host::Json::object(),
                        const std::string& window = "main") {
    host::Invocation invocation;
    invocation.command = name;
    invocation.window_label = window;
    invocation.body = std::move(args);
    return invoke(std::move(invocation));
  }
  host::ReplyValue call_raw(const std::string& name, host::Bytes body) {
    host::Invocation invocation;
    invocation.command = name;
    invocation.window_label = "main";
    invocation.body = std::move(body);
    return invoke(std::move(invocation));
  }
  host::ReplyValue invoke(host::Invocation invocation) {
    auto result = std::make_shared<Answered>();
    app_->handle_invoke(std::move(invocation), host::make_reply([result](host::ReplyValue value) {
                          std::lock_guard lock(result->mutex);
                          result->values.push_back(std::move(value));
                        }));
    bool answered = pump_until([&] { return result->count() > 0; });
    EXPECT_TRUE(answered) << "no reply";
    if (!answered) return host::ReplyValue::of_error("no reply");
    std::lock_guard lock(result->mutex);
    return result->values.front();
  }

  // Starts a call and returns a counter of its replies, without waiting.
  struct Answered {
    std::mutex mutex;
    std::vector<host::ReplyValue> values;  // guarded by mutex
    size_t count() {
      std::lock_guard lock(mutex);
      return values.size();
    }
  };
  std::shared_ptr<Answered> start_call(const std::string& name, host::Json args = host::Json::object()) {
    auto result = std::make_shared<Answered>();
    host::Invocation invocation;
    invocation.command = name;
    invocation.window_label = "main";
    invocation.body = std::move(args);
    app_->handle_invoke(std::move(invocation), host::make_reply([result](host::ReplyValue value) {
                          std::lock_guard lock(result->mutex);
                          result->values.push_back(std::move(value));
                        }));
    return result;
  }

  void set_setting(const std::string& key, host::Json value) {
    auto store = app_->stores().load("settings.json");
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->set(key, std::move(value)));
  }

  // Both readiness markers of the local models, for the lock built into the program.
  void mark_models_ready() {
    auto root = dir_ / "root" / "models";
    std::filesystem::create_directories(root / "llm" / "gemma-3-1b-it-qat-4bit");
    std::ofstream(root / "manifest.json")
        << R"({"version":"windows/parakeet-tdt-0.6b-v3@v1+windows/speaker-diarization@v1","downloadedAt":"unix:1"})";
    std::ofstream(root / "llm" / "gemma-3-1b-it-qat-4bit" / ".complete") << "windows/gemma-3-1b-it-qat-4bit@v3";
  }

  std::shared_ptr<host::HeadlessWindow> headless_window(const std::string& label) {
    for (auto& window : platform_->windows())
      if (window->label() == label) return window;
    return nullptr;
  }

  host::Json describe(const std::string& label) {
    auto window = headless_window(label);
    return window ? window->describe() : host::Json(nullptr);
  }

  std::filesystem::path dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<Runtime> runtime_;
  host::HeadlessPlatform* platform_ = nullptr;
  std::unique_ptr<host::App> app_;
  std::unique_ptr<const ProgramServices> services_;
  EventLog events_;
};

}  // namespace vorn::testing
