#include "src/host/headless/host_js.h"

#include <nlohmann/json.hpp>

namespace vorn::host {

namespace {

// Kept as one raw literal so the page's half of the protocol reads in one place.
constexpr const char* kScript = R"JS((function () {
  "use strict";
  if (window.__VORN_INTERNALS__) return;
  const label = __LABEL__;
  const token = __TOKEN__;
  const callbacks = new Map();
  const pending = new Map();
  let nextCallback = 1;
  let nextCall = 1;
  let socket = null;
  let open = false;
  const queued = [];

  function runCallback(id, payload) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(payload);
  }

  function settle(id, ok, value) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    ok ? call.resolve(value) : call.reject(value);
  }

  function connect() {
    const address = "ws://" + location.host + "/__vorn/ipc?window=" + encodeURIComponent(token);
    socket = new WebSocket(address);
    socket.binaryType = "arraybuffer";
    socket.onopen = () => {
      open = true;
      for (const frame of queued.splice(0)) socket.send(frame);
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

  // Byte values travel as attachments; the arguments name them as {"$bytes": i}.
  function extract(value, attachments) {
    if (value instanceof ArrayBuffer) value = new Uint8Array(value);
    if (ArrayBuffer.isView(value)) {
      attachments.push(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
      return { $bytes: attachments.length - 1 };
    }
    if (Array.isArray(value)) return value.map((v) => extract(v, attachments));
    if (value && typeof value === "object" && value.constructor === Object) {
      const out = {};
      for (const [k, v] of Object.entries(value)) out[k] = extract(v, attachments);
      return out;
    }
    return value;
  }

  function frame(header, attachments) {
    const head = new TextEncoder().encode(JSON.stringify(header));
    let size = 4 + head.length;
    for (const a of attachments) size += 4 + a.byteLength;
    const out = new Uint8Array(size);
    const view = new DataView(out.buffer);
    view.setUint32(0, head.length, true);
    out.set(head, 4);
    let at = 4 + head.length;
    for (const a of attachments) {
      view.setUint32(at, a.byteLength, true);
      out.set(a, at + 4);
      at += 4 + a.byteLength;
    }
    return out;
  }

  function invoke(cmd, body) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      const attachments = [];
      let header;
      if (body instanceof ArrayBuffer || ArrayBuffer.isView(body)) {
        extract(body, attachments);
        header = { id, cmd, args: null, raw: true };
      } else {
        header = { id, cmd, args: body == null ? {} : extract(body, attachments), raw: false };
      }
      pending.set(id, { resolve, reject });
      const bytes = frame(header, attachments);
      if (open) socket.send(bytes);
      else queued.push(bytes);
    });
  }

  window.__VORN_INTERNALS__ = {
    label,
    invoke,
    runCallback,
    transformCallback(fn, once) {
      const id = nextCallback++;
      callbacks.set(id, { fn, once: !!once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
  connect();
})();
)JS";

void replace(std::string& text, const std::string& what, const std::string& with) {
  auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

std::string host_script(const std::string& label, const std::string& token) {
  std::string script = kScript;
  replace(script, "__LABEL__", nlohmann::json(label).dump());
  replace(script, "__TOKEN__", nlohmann::json(token).dump());
  return script;
}

}  // namespace vorn::host
