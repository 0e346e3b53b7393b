#pragma once
// Internal to src/transcribe: bytes as text for the store's writes, and the append mutex as
// an awaitable.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/core/result.h"
#include "src/storage/locks.h"
#include "src/vault/recording_store.h"

namespace vorn::transcribe::detail {

// The bytes as the text the store's writers take (no copy).
inline std::string_view text_of(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Holds an append mutex until destroyed.
class AppendGuard {
 public:
  explicit AppendGuard(std::shared_ptr<storage::AsyncMutex> mutex) : mutex_(std::move(mutex)) {}
  AppendGuard(AppendGuard&&) noexcept = default;
  AppendGuard& operator=(AppendGuard&&) = delete;
  ~AppendGuard() {
    if (mutex_) mutex_->unlock();
  }

 private:
  std::shared_ptr<storage::AsyncMutex> mutex_;
};

// Waits, without holding a thread, until the caller owns `mutex`; resumes on the caller's
// executor.
boost::asio::awaitable<AppendGuard> acquire(std::shared_ptr<storage::AsyncMutex> mutex);

}  // namespace vorn::transcribe::detail
