#pragma once
// The page's half of every transport: the script that provides
// window.__VORN_INTERNALS__ (see docs/page-protocol.md) and the host's page behaviours
// (links that leave for the opener, drag regions, web notifications through the notify
// command). Each transport supplies only how one framed call reaches the back end.
#include <string>

namespace vorn::host {

struct PageTransport {
  // JavaScript that defines `function send(id, call)`, returning a promise of the call's
  // reply (rejected with the error text), and may call `runCallback(id, payload)` for
  // callbacks the host sends. `call` is the framed call: its `byteLength` and
  // `slice(from, to)`, a Uint8Array of that range (copied only where the range spans the
  // call's parts). It may use `label` and the constants it embeds itself, and may define
  // `transportMembers`, an object whose members the internals object gets besides its own.
  std::string script;
};

// The whole script for one window's page.
std::string page_runtime_script(const std::string& label, bool notifications_granted, const PageTransport& transport);

}  // namespace vorn::host
