#pragma once
// The update tests' application: the shell fixture's App on the headless host with the
// update Manager registered, a release host on 127.0.0.1 serving the feed, a minisign key
// pair made by the real tool, and a timeline of the events and windows in their order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>

#include "src/core/test_hooks.h"
#include "src/update_manager/manager.h"
#include "tests/fakes/release_feed.h"
#include "tests/unit/commands/shell_fixture.h"
#include "tests/unit/update_manager/temp_folder.h"

namespace vorn::update_manager::testing {

// Events and window creations in the order they happened, as "event name" or "window label".
class Timeline final : public host::AppObserver {
 public:
  void event_sent(const std::string& event, const std::string&, const host::Json& payload) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(event);
    payloads_.push_back(payload);
  }
  void window_created(const std::string& label) override {
    std::lock_guard lock(mutex_);
    entries_.push_back("window " + label);
    payloads_.push_back(nullptr);
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // The payload of the last event of that name (null when none).
  host::Json payload_of(const std::string& event) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = entries_.size(); i-- > 0;)
      if (entries_[i] == event) return payloads_[i];
    return nullptr;
  }
  std::vector<host::Json> payloads_named(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<host::Json> out;
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i] == event) out.push_back(payloads_[i]);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    payloads_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;  // guarded by mutex_
  std::vector<host::Json> payloads_;  // guarded by mutex_
};

class UpdateFixture : public vorn::testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    app_->set_observer(&timeline_);
    auto host = fakes::ReleaseHost::start();
    ASSERT_TRUE(host) << host.error();
    host_ = std::move(*host);
    auto keys = fakes::MinisignKeys::generate(dir_ / "keys");
    ASSERT_TRUE(keys) << keys.error();
    keys_.emplace(std::move(*keys));
    ::setenv(std::string(kTestUpdateFeed).c_str(), host_->feed_url().c_str(), 1);
    ::setenv(std::string(kTestUpdatePubkey).c_str(), keys_->public_key_base64().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(std::string(kTestUpdateFeed).c_str());
    ::unsetenv(std::string(kTestUpdatePubkey).c_str());
    ShellFixture::TearDown();
    host_.reset();
  }

  // Builds the program's services, with the Manager over the stored preferences as
  // start-up does.
  std::shared_ptr<Manager> start_manager() {
    build_shell_services();
    return services_->updates.shared();
  }

  // A signed release of a one-file package.
  fakes::Release release(const std::string& version, std::string package = "package bytes") {
    fakes::Release r;
    r.version = version;
    r.notes = "## " + version + "\n- faster";
    r.package = std::move(package);
    auto signature = keys_->sign(r.package);
    EXPECT_TRUE(signature) << signature.error();
    r.signature = signature.value_or("");
    return r;
  }

  // Runs a coroutine on the runtime while this (UI) thread serves its window work.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(runtime_->executor(), std::move(task), boost::asio::use_future);
    bool ended = pump_until([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(ended) << "the task did not end";
    return future.get();
  }

  std::optional<json::Value> stored(const std::string& key) {
    auto store = app_->stores().load("settings.json");
    return store ? (*store)->get(key) : std::nullopt;
  }

  Timeline timeline_;
  std::unique_ptr<fakes::ReleaseHost> host_;
  std::optional<fakes::MinisignKeys> keys_;
};

}  // namespace vorn::update_manager::testing
