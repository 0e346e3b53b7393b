#pragma once
// The rules of the update checks that need no network: the clock in whole seconds, the gate
// of an automatic check, the version order of a skip, and the snooze.
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/core/clock.h"
#include "src/update_manager/update_state.h"

namespace vorn::update_manager {

// Automatic checks stay quiet until more than this has passed since the last completed one.
inline constexpr int64_t kMinSecondsBetweenChecks = 7200;
// How long "Later" silences the automatic checks.
inline constexpr int64_t kSnoozeSeconds = 86400;

// Wall time in whole seconds since 1970 (fractions cut off); 0 before 1970.
int64_t unix_now(const Clock& clock);

// Whether an automatic (unforced) check may ask the feed now: automatic checks on, more than
// 7200 s since the last completed check (a time in the future or a difference that
// overflows is not due), and no snooze that still runs (now must be strictly later).
bool automatic_check_due(const UpdateState& state, int64_t now);

// Whether `version` is higher than `skipped`: the texts are cut at their first '-', split at
// every '.', each piece read as an unsigned 32-bit number ('+' allowed, anything else 0) and
// the lists compared position by position (missing positions are 0). No skip: false.
bool is_newer_than_skipped(const std::optional<std::string>& skipped, std::string_view version);

}  // namespace vorn::update_manager
