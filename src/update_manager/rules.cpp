/*
 * Decides whether an automatic update check is due and whether a version is newer than a skipped
 * one. The first rule works on Unix seconds passed in by the caller, the second on dotted version
 * numbers; neither changes any state.
 */
#include "src/update_manager/rules.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace vorn::update_manager {

namespace {

// An unreadable or too large piece counts as 0; testing the bound after each digit keeps the
// 64-bit value from overflowing.
uint32_t piece_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

std::vector<uint32_t> version_numbers(std::string_view text) {
  text = text.substr(0, text.find('-'));
  std::vector<uint32_t> numbers;
  for (;;) {
    auto dot = text.find('.');
    numbers.push_back(piece_number(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return numbers;
}

}  // namespace

int64_t unix_now(const Clock& clock) { return std::max<int64_t>(unix_seconds(clock.wide_now()), 0); }

bool automatic_check_due(const UpdateState& state, int64_t now) {
  if (!state.auto_check_enabled) return false;
  if (state.last_check_unix) {
    int64_t since = 0;
    if (__builtin_sub_overflow(now, *state.last_check_unix, &since)) return false;
    // A last check that lies in the future gives a negative difference, which also means not due.
    if (since <= kMinSecondsBetweenChecks) return false;
  }
  if (state.snoozed_until_unix && now <= *state.snoozed_until_unix) return false;
  return true;
}

bool is_newer_than_skipped(const std::optional<std::string>& skipped, std::string_view version) {
  if (!skipped) return false;
  std::vector<uint32_t> old_numbers = version_numbers(*skipped);
  std::vector<uint32_t> new_numbers = version_numbers(version);
  std::size_t positions = std::max(old_numbers.size(), new_numbers.size());
  for (std::size_t i = 0; i < positions; ++i) {
    // Missing positions count as 0, so 1.2 equals 1.2.0-beta; 0.18.10 is newer than 0.18.9 because
    // 10 > 9.
    uint32_t a = i < old_numbers.size() ? old_numbers[i] : 0;
    uint32_t b = i < new_numbers.size() ? new_numbers[i] : 0;
    if (a != b) return b > a;
  }
  return false;
}

}  // namespace vorn::update_manager
