#pragma once
// The two channels between the capture commands and the capture thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "src/core/result.h"

namespace vorn::system_audio {

// Stop channel: the command side asks the thread to end, by sending or by dropping
// its end; the thread polls without waiting.
class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      send();
      flag_ = std::move(other.flag_);
    }
    return *this;
  }
  ~StopSender() { send(); }

  void send() {
    if (flag_) flag_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  bool stop_requested() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Initialisation channel: carries one outcome of the thread's start-up.
struct InitChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Status> outcome;  // guarded by mutex
  bool sender_alive = true;       // guarded by mutex
  bool receiver_alive = true;     // guarded by mutex
};

class InitSender {
 public:
  explicit InitSender(std::shared_ptr<InitChannelState> state) : state_(std::move(state)) {}
  InitSender(InitSender&&) noexcept = default;
  InitSender& operator=(InitSender&&) = delete;
  ~InitSender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->changed.notify_all();
  }

  // False when nobody waits any more (the starter gave up) or an outcome was sent.
  bool send(Status outcome) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->outcome) return false;
      state_->outcome = std::move(outcome);
    }
    state_->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<InitChannelState> state_;
};

class InitReceiver {
 public:
  enum class Failure { kTimedOut, kDisconnected };
  using Received = Expected<Status, Failure>;

  explicit InitReceiver(std::shared_ptr<InitChannelState> state) : state_(std::move(state)) {}
  InitReceiver(InitReceiver&&) noexcept = default;
  InitReceiver& operator=(InitReceiver&&) = delete;
  ~InitReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  // The thread's outcome, or why none came within `limit`.
  Received receive_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [this] { return state_->outcome || !state_->sender_alive; });
    if (state_->outcome) return std::move(*state_->outcome);
    return std::unexpected(state_->sender_alive ? Failure::kTimedOut : Failure::kDisconnected);
  }

 private:
  std::shared_ptr<InitChannelState> state_;
};

inline std::pair<InitSender, InitReceiver> make_init_channel() {
  auto state = std::make_shared<InitChannelState>();
  return {InitSender(state), InitReceiver(state)};
}

}  // namespace vorn::system_audio
