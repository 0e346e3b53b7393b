#include "src/host/gtk/page_script.h"

#include <nlohmann/json.hpp>

#include "src/core/json.h"
#include "src/host/page_runtime.h"

namespace vorn::host::gtk {

namespace {

// Each call is one POST to our own scheme; the answer's X-Vorn-Reply says what the body
// is. An answer without it is the host declining the call (wrong key, foreign page): the
// call then never settles, as the host intends. Callbacks arrive by script evaluation.
// A call larger than one piece goes in several requests, one after the other: each
// names the call (this page load's own prefix and the call's id, since ids start again
// on a reload) and all but the last say that more follow. The host answers a piece with
// X-Vorn-Reply "more", or with the call's refusal at once.
constexpr const char* kTransport = R"JS(  const key = __KEY__;
  const endpoint = "vorn://localhost/__vorn/ipc";
  const piece = __PIECE__;
  const load = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");

  // Long JSON replies arrive by script (takeReply), their answers carrying only their
  // tokens: a text waits here for its answer, or an answer for its text. A text whose
  // answer never comes (the call's page was left meanwhile) is dropped after a while.
  const texts = new Map();
  const waiting = new Map();
  function takeReply(token, text) {
    const resolve = waiting.get(token);
    waiting.delete(token);
    if (resolve) return resolve(text);
    texts.set(token, text);
    setTimeout(() => texts.delete(token), 60000);
  }
  function postedReply(token) {
    return new Promise((resolve) => {
      if (!texts.has(token)) return waiting.set(token, resolve);
      resolve(texts.get(token));
      texts.delete(token);
    });
  }
  const transportMembers = { takeReply };

  async function answer(response) {
    const kind = response.headers.get("X-Vorn-Reply");
    if (kind === "json") return { ok: true, value: JSON.parse(await response.text()) };
    if (kind === "posted") return { ok: true, value: JSON.parse(await postedReply(await response.text())) };
    if (kind === "bytes") return { ok: true, value: await response.arrayBuffer() };
    if (kind === "error") return { ok: false, value: await response.text() };
    return null;
  }

  function post(bytes, headers) {
    return fetch(endpoint, {
      method: "POST",
      headers: { "Content-Type": "application/octet-stream", "X-Vorn-Invoke-Key": key, ...headers },
      body: bytes,
    });
  }

  async function deliver(id, framed) {
    if (framed.byteLength <= piece) return answer(await post(framed.slice(0, framed.byteLength), {}));
    const call = load + "-" + id;
    for (let at = 0; ; at += piece) {
      const last = at + piece >= framed.byteLength;
      const response = await post(framed.slice(at, at + piece), last ? { "X-Vorn-Call": call } : { "X-Vorn-Call": call, "X-Vorn-More": "1" });
      if (last || response.headers.get("X-Vorn-Reply") !== "more") return answer(response);
    }
  }

  function send(id, framed) {
    return new Promise((resolve, reject) => {
      deliver(id, framed)
        .then((result) => {
          if (result) (result.ok ? resolve : reject)(result.value);
        })
        .catch((error) => reject("the call to the back end failed: " + String(error)));
    });
  })JS";

}  // namespace

std::string page_script(const std::string& label, const std::string& invoke_key, bool notifications_granted) {
  std::string transport = kTransport;
  transport.replace(transport.find("__KEY__"), 7, json::to_compact(json::Value(invoke_key)));
  transport.replace(transport.find("__PIECE__"), 9, std::to_string(kCallPieceBytes));
  return page_runtime_script(label, notifications_granted, PageTransport{std::move(transport)});
}

}  // namespace vorn::host::gtk
