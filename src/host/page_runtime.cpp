/*
 * Produces the JavaScript a window's page runs to reach the host, by filling three placeholders in
 * one fixed text. In that script, invoke numbers each call, moves byte values out of the arguments
 * into a list of attachments, frames both and passes the frame to the transport's send. Callbacks
 * registered with transformCallback wait in a map until runCallback finds them by id; a once entry
 * is deleted before its function runs. Link clicks, drag presses and notifications go through
 * invoke too, as plugin commands. A second run in the same page returns at once, as
 * window.__VORN_INTERNALS__ exists.
 */
#include "src/host/page_runtime.h"

#include <nlohmann/json.hpp>

#include "src/core/json.h"

namespace vorn::host {

namespace {

// Kept as one raw literal so the page's half of the protocol reads in one place.
constexpr const char* kRuntime = R"JS((function () {
  "use strict";
  if (window.__VORN_INTERNALS__) return;
  const label = __LABEL__;
  const callbacks = new Map();
  let nextCallback = 1;
  let nextCall = 1;

  function runCallback(id, payload) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(payload);
  }

__TRANSPORT__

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

  // A call framed for the back end: the header's length (u32le) and text, then each
  // attachment's length and bytes. The parts stay where they are; `slice` gives a range of
  // the whole and copies only a range that spans parts, so a large attachment sent in
  // pieces is never copied here.
  function frame(header, attachments) {
    const length = (n) => {
      const out = new Uint8Array(4);
      new DataView(out.buffer).setUint32(0, n, true);
      return out;
    };
    const head = new TextEncoder().encode(JSON.stringify(header));
    const parts = [length(head.length), head];
    for (const a of attachments) parts.push(length(a.byteLength), a);
    let byteLength = 0;
    for (const part of parts) byteLength += part.byteLength;
    function slice(from, to) {
      to = Math.min(to, byteLength);
      if (from >= to) return new Uint8Array(0);
      let start = 0;
      let index = 0;
      while (start + parts[index].byteLength <= from) start += parts[index++].byteLength;
      if (to - start <= parts[index].byteLength) return parts[index].subarray(from - start, to - start);
      const out = new Uint8Array(to - from);
      for (let at = from; at < to; index++) {
        const part = parts[index];
        const piece = part.subarray(at - start, Math.min(part.byteLength, to - start));
        out.set(piece, at - from);
        at += piece.byteLength;
        start += part.byteLength;
      }
      return out;
    }
    return { byteLength, slice };
  }

  function invoke(cmd, body) {
    const id = nextCall++;
    const attachments = [];
    let header;
    if (body instanceof ArrayBuffer || ArrayBuffer.isView(body)) {
      extract(body, attachments);
      header = { id, cmd, args: null, raw: true };
    } else {
      header = { id, cmd, args: body == null ? {} : extract(body, attachments), raw: false };
    }
    return send(id, frame(header, attachments));
  }

  const internals = {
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
    ...(typeof transportMembers === "object" ? transportMembers : {}),
  };
  Object.defineProperty(window, "__VORN_INTERNALS__", { value: Object.freeze(internals) });

  // Links that leave the program open in the system's handler, never in the web view:
  // a primary click the page has not handled, without Meta or Alt, on an anchor with
  // an address that targets "_blank" (or any anchor with Ctrl or Shift held).
  const openable = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.href) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href);
    } catch (_) {
      return;
    }
    if (!openable.has(url.protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch((error) => console.error(error));
  });

  // An element marked data-vorn-drag-region moves its window; a double press on it
  // toggles maximize. Only a press directly on the marked element counts.
  window.addEventListener("mousedown", (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element)) return;
    if (!target.hasAttribute("data-vorn-drag-region")) return;
    if (target.getAttribute("data-vorn-drag-region") === "false") return;
    event.preventDefault();
    const command = event.detail === 2 ? "internal_toggle_maximize" : "start_dragging";
    invoke("plugin:window|" + command, { label }).catch((error) => console.error(error));
  });

  // Web notifications become desktop notifications through the notify command.
  let permission = __NOTIFICATION_PERMISSION__;
  class HostNotification extends EventTarget {
    constructor(title, options) {
      super();
      this.title = String(title);
      this.body = options && options.body != null ? String(options.body) : "";
      if (permission !== "granted") return;
      invoke("plugin:notification|notify", { options: { title: this.title, body: this.body } }).then(
        () => this.dispatchEvent(new Event("show")),
        () => this.dispatchEvent(new Event("error")),
      );
    }
    static get permission() {
      return permission;
    }
    static requestPermission(callback) {
      return invoke("plugin:notification|request_permission").then((state) => {
        permission = state === "granted" ? "granted" : "denied";
        if (typeof callback === "function") callback(permission);
        return permission;
      });
    }
    close() {}
  }
  Object.defineProperty(window, "Notification", { value: HostNotification, writable: true, configurable: true });
})();
)JS";

// Swaps the first occurrence of `what` and leaves later ones alone, which is enough because each
// placeholder stands once in kRuntime. A placeholder that is not found changes nothing and raises
// no error, so a name misspelt on either side would leave the raw word in the script.
void replace(std::string& text, const std::string& what, const std::string& with) {
  auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

// The frame this script hands to send is a run of parts. With a 50-byte header and one 10-byte
// attachment the parts are 4, 50, 4 and 10 bytes, 68 in all: slice(58, 68) lies inside the
// attachment and returns a view of it, while slice(0, 54) covers two parts and returns a copy.
std::string page_runtime_script(const std::string& label, bool notifications_granted, const PageTransport& transport) {
  // A fresh copy is edited, as kRuntime is constant and serves every window. The label goes in as
  // JSON, which gives a quoted and escaped JavaScript string: for a window named main the line
  // reads const label = "main"; and a quote inside a name cannot end the literal early.
  std::string script = kRuntime;
  // The transport goes in last, so nothing in its text is taken for a placeholder.
  replace(script, "__LABEL__", json::to_compact(json::Value(label)));
  // The value carries its own quotes because the script uses it as a string literal. Without the
  // permission the page starts at "default", and requestPermission later sets "granted" or
  // "denied" from the host's answer. Until it is "granted", a new Notification makes no call and
  // fires neither show nor error.
  replace(script, "__NOTIFICATION_PERMISSION__", notifications_granted ? "\"granted\"" : "\"default\"");
  // The text lands inside the script's function, ahead of the internals object. There it shares
  // the scope of label and runCallback, its send is what invoke calls, and its transportMembers,
  // if defined, are spread into the internals object.
  replace(script, "__TRANSPORT__", transport.script);
  return script;
}

}  // namespace vorn::host
