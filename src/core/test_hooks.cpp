/*
 * Reads a fixed set of environment variables as strings, numbers or checked URLs, and counts the
 * steps reported to write_step_done. Each lookup goes through test_hook, which answers nullopt at
 * once when the build has hooks off, so override_url then hands back its default and
 * write_step_done only counts. A plain http or ws override passes only if host_of finds a loopback
 * host in it. The step counter is the one piece of mutable state and is shared by all threads.
 */
#include "src/core/test_hooks.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace vorn {

namespace {

// A name missing from this list gives nullopt even when its variable is set. The array size has to
// grow with the list.
constexpr std::array<std::string_view, 11> kHookNames = {
    kTestApiBase, kTestWebAppBase,   kTestPusherUrl,   kTestModelLock, kTestUpdateFeed, kTestUpdatePubkey,
    kTestCaFile,  kTestIpcCallLimit, kTestCrashAtStep, kTestQuitBound, kTestCompanion};

std::atomic<uint64_t> write_steps{0};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host part of scheme://[userinfo@]host[:port][/...], lower-case, brackets kept for IPv6.
std::optional<std::string> host_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address is full of colons, so it must not reach the port cut below.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return lower(rest.substr(0, close + 1));
  }
  return lower(rest.substr(0, rest.find(':')));
}

bool is_loopback_ipv4(std::string_view host) {
  // Four decimal parts 0..255, the first 127.
  int parts = 0;
  std::size_t i = 0;
  int first = -1;
  // `<=` lets a trailing dot yield one last, empty part, so "127.0.0.1." is refused.
  while (i <= host.size()) {
    std::size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    i = end + 1;
    if (end == host.size()) break;
  }
  return parts == 4 && first == 127;
}

}  // namespace

bool test_hooks_enabled() {
#if defined(VORN_TEST_HOOKS) && VORN_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

std::optional<std::string> test_hook(std::string_view name) {
  if (!test_hooks_enabled()) return std::nullopt;
  for (auto known : kHookNames) {
    if (known != name) continue;
    // getenv needs a terminated string, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<uint64_t> test_hook_number(std::string_view name) {
  auto text = test_hook(name);
  if (!text) return std::nullopt;
  uint64_t number = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
  // from_chars stops quietly at the first non-digit, so the end check is what refuses "12ms".
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return number;
}

void write_step_done() {
  // Increment and read are one atomic operation, so no two threads get the same number. Steps
  // start at 1, so a wanted step of 0 never matches.
  const uint64_t step = ++write_steps;
  auto wanted = test_hook_number(kTestCrashAtStep);
  // As a kill -9 from outside would: no destructor, no flush, nothing after this step.
  if (wanted && step == *wanted) ::kill(::getpid(), SIGKILL);
}

bool is_loopback_url(std::string_view url) {
  auto host = host_of(url);
  if (!host) return false;
  return *host == "localhost" || *host == "[::1]" || is_loopback_ipv4(*host);
}

Result<std::string> override_url(std::string_view name, std::string_view default_url) {
  auto value = test_hook(name);
  if (!value) return std::string(default_url);
  // Without "://" the find gives npos and the whole value lands in `scheme`; the two tests below
  // therefore look for "://" again.
  std::string scheme = lower(std::string_view(*value).substr(0, value->find("://")));
  bool secure = value->find("://") != std::string::npos && (scheme == "https" || scheme == "wss");
  bool plain = value->find("://") != std::string::npos && (scheme == "http" || scheme == "ws");
  if (secure || (plain && is_loopback_url(*value))) return *value;
  return fail(fmt::format("{} must be https or point at a loopback address: {}", name, *value));
}

}  // namespace vorn
