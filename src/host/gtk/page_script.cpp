#include "src/host/gtk/page_script.h"

#include <nlohmann/json.hpp>

#include "src/host/page_runtime.h"

namespace vorn::host::gtk {

namespace {

// Each call is one POST to our own scheme; the answer's X-Vorn-Reply says what the body
// is. An answer without it is the host declining the call (wrong key, foreign page): the
// call then never settles, as the host intends. Callbacks arrive by script evaluation.
constexpr const char* kTransport = R"JS(  const key = __KEY__;
  const endpoint = "vorn://localhost/__vorn/ipc";

  async function answer(response) {
    const kind = response.headers.get("X-Vorn-Reply");
    if (kind === "json") return { ok: true, value: JSON.parse(await response.text()) };
    if (kind === "bytes") return { ok: true, value: await response.arrayBuffer() };
    if (kind === "error") return { ok: false, value: await response.text() };
    return null;
  }

  function send(id, bytes) {
    return new Promise((resolve, reject) => {
      fetch(endpoint, {
        method: "POST",
        headers: { "Content-Type": "application/octet-stream", "X-Vorn-Invoke-Key": key },
        body: bytes,
      })
        .then(answer)
        .then((result) => {
          if (result) (result.ok ? resolve : reject)(result.value);
        })
        .catch((error) => reject("the call to the back end failed: " + String(error)));
    });
  })JS";

}  // namespace

std::string page_script(const std::string& label, const std::string& invoke_key, bool notifications_granted) {
  std::string transport = kTransport;
  transport.replace(transport.find("__KEY__"), 7, nlohmann::json(invoke_key).dump());
  return page_runtime_script(label, notifications_granted, PageTransport{std::move(transport)});
}

}  // namespace vorn::host::gtk
