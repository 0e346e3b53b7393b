#pragma once
// The page's half of the web-view transport: the script injected at document start in
// the top frame of every window, which provides window.__VORN_INTERNALS__ over POSTs to
// vorn://localhost/__vorn/ipc, and the host's page behaviours (links that leave for
// the opener, drag regions, web notifications through the notify command).
#include <cstddef>
#include <string>

namespace vorn::host::gtk {

// The address the host's pages are served from, and its call endpoint.
inline constexpr const char* kPageOrigin = "vorn://localhost";
inline constexpr const char* kIpcPath = "/__vorn/ipc";
// The header that carries the per-process invoke key on every call.
inline constexpr const char* kInvokeKeyHeader = "X-Vorn-Invoke-Key";
// The most bytes of a call one request carries; a larger call goes in pieces of this size
// (WebKit holds each request body whole, and more than once).
inline constexpr size_t kCallPieceBytes = size_t(4) << 20;
// A piece names its call, and all but the last say that more follow.
inline constexpr const char* kCallHeader = "X-Vorn-Call";
inline constexpr const char* kMoreHeader = "X-Vorn-More";

// The script of one window; the values are embedded as JSON strings.
std::string page_script(const std::string& label, const std::string& invoke_key, bool notifications_granted);

}  // namespace vorn::host::gtk
