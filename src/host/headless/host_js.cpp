#include "src/host/headless/host_js.h"

#include <nlohmann/json.hpp>

#include "src/core/json.h"
#include "src/host/page_runtime.h"

namespace vorn::host {

namespace {

// One WebSocket per page, opened at once; calls made before it opens wait in a queue.
// Replies come as text frames {"id", "ok"|"err"}, raw-byte replies as binary frames
// (u32le id, bytes), callbacks as {"cb", "payload"}.
constexpr const char* kTransport = R"JS(  const token = __TOKEN__;
  const pending = new Map();
  const queued = [];
  let socket = null;
  let open = false;

  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    ok ? call.resolve(value) : call.reject(value);
  }

  function connect() {
    socket = new WebSocket("ws://" + location.host + "/__vorn/ipc?window=" + encodeURIComponent(token));
    socket.binaryType = "arraybuffer";
    socket.onopen = () => {
      open = true;
      for (const bytes of queued.splice(0)) socket.send(bytes);
    };
    socket.onmessage = (message) => {
      if (typeof message.data === "string") {
        const m = JSON.parse(message.data);
        if ("cb" in m) runCallback(m.cb, m.payload);
        else if ("err" in m) settle(m.id, false, m.err);
        else settle(m.id, true, m.ok);
      } else {
        const id = new DataView(message.data).getUint32(0, true);
        settle(id, true, message.data.slice(4));
      }
    };
    socket.onclose = () => {
      open = false;
      for (const id of Array.from(pending.keys())) settle(id, false, "the connection to the back end closed");
    };
  }
  connect();

  function send(id, call) {
    const bytes = call.slice(0, call.byteLength);
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      if (open) socket.send(bytes);
      else queued.push(bytes);
    });
  })JS";

}  // namespace

std::string host_script(const std::string& label, const std::string& token) {
  std::string transport = kTransport;
  transport.replace(transport.find("__TOKEN__"), 9, json::to_compact(json::Value(token)));
  // The headless notifier always has permission.
  return page_runtime_script(label, true, PageTransport{std::move(transport)});
}

}  // namespace vorn::host
