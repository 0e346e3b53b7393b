#pragma once
// Internal to src/transcribe: the plain (not atomic) file writes of the jobs, the append
// mutex as an awaitable, and the keeping of audio that could not reach the vault.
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

// Creates or truncates the file and writes all bytes; the system's message on failure.
// Blocking.
Status write_plain(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Removes a file, ignoring every failure. Blocking.
void remove_quietly(const std::filesystem::path& path);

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
