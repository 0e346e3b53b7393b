#pragma once
// Which microphone users are this program itself: our own process and every process
// it started (the web view's processes capture the recorder pill's microphone).
#include <cstdint>
#include <optional>

namespace vorn::mic_monitor {

// The parent of `pid` from /proc, or nullopt when the process is gone or unreadable.
std::optional<uint32_t> parent_process_id(uint32_t pid);

// True for `own` and every descendant of it. Any thread.
bool is_process_or_descendant(uint32_t pid, uint32_t own);

// The same for the calling process.
bool is_own_process_or_descendant(uint32_t pid);

}  // namespace vorn::mic_monitor
