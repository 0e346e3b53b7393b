#pragma once
// Environment overrides that let tests point the real program at fakes on 127.0.0.1.
// Only builds configured with VORN_TEST_HOOKS honour them; other builds always see the
// built-in constants.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/result.h"

namespace vorn {

// Names of the overrides.
inline constexpr std::string_view kTestApiBase = "VORN_TEST_API_BASE";
inline constexpr std::string_view kTestWebAppBase = "VORN_TEST_WEB_APP_BASE";
inline constexpr std::string_view kTestPusherUrl = "VORN_TEST_PUSHER_URL";
inline constexpr std::string_view kTestModelLock = "VORN_TEST_MODEL_LOCK";
inline constexpr std::string_view kTestUpdateFeed = "VORN_TEST_UPDATE_FEED";
inline constexpr std::string_view kTestUpdatePubkey = "VORN_TEST_UPDATE_PUBKEY";
inline constexpr std::string_view kTestCaFile = "VORN_TEST_CA_FILE";
// The most bytes one page call may carry (a number), lowered so tests can cross it.
inline constexpr std::string_view kTestIpcCallLimit = "VORN_TEST_IPC_CALL_LIMIT";
// How long a clean quit waits for the tasks it stopped, in milliseconds.
inline constexpr std::string_view kTestQuitBound = "VORN_TEST_QUIT_BOUND_MS";
// The number of the write step at which the process kills itself (see write_step_done).
inline constexpr std::string_view kTestCrashAtStep = "VORN_TEST_CRASH_AT_STEP";
// The speech companion to run in place of `morva-stt` beside the executable (the stand-in
// with planned faults, for tests of the failure paths).
inline constexpr std::string_view kTestCompanion = "VORN_TEST_COMPANION";

// True in builds made with VORN_TEST_HOOKS.
bool test_hooks_enabled();

// The value of the override `name` (one of the names above; any other name gives nullopt)
// when hooks are compiled in and the variable is set and non-empty.
std::optional<std::string> test_hook(std::string_view name);
// The override `name` read as a whole unsigned decimal number; nullopt when it is unset or
// anything else.
std::optional<uint64_t> test_hook_number(std::string_view name);

// Called right after each step of the store's writes that changes the disk: a temporary
// file written whole, a rename, a link, a removal. With VORN_TEST_CRASH_AT_STEP=N (test-hooks
// builds), the N-th such step since the process started ends the process at once with
// SIGKILL, so a test can restart the program on exactly that disk and check what it makes
// of it. Without the variable it only counts. Thread-safe.
void write_step_done();

// True when `url`'s host is a loopback address: 127.0.0.0/8, "localhost" or [::1].
bool is_loopback_url(std::string_view url);

// The address to use: the override `name` when set, else `default_url`. An override must be
// https:// or wss://, or http:// or ws:// to a loopback host; anything else fails with
// "{name} must be https or point at a loopback address: {url}".
Result<std::string> override_url(std::string_view name, std::string_view default_url);

}  // namespace vorn
