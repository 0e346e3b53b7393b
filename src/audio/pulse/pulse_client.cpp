/*
 * Wraps PulseAudio's asynchronous, callback-driven calls so that a caller can wait on them in
 * sequence with a time limit. The waits end up in run_until, which turns the loop through iterate
 * until a condition holds, the context goes bad or the deadline passes; callbacks run inside those
 * turns, on the calling thread. finish adds ownership of the pa_operation, and server_info shows
 * the usual pattern of a stack result filled by a callback.
 */
#include "src/audio/pulse/pulse_client.h"

#include <fmt/format.h>

namespace vorn::audio::pulse {

namespace {

int to_microseconds(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
}

}  // namespace

// Codes the library has no text for come out by number, so the result is not left empty.
std::string error_text(int code) {
  const char* text = pa_strerror(code);
  if (text == nullptr || *text == '\0') return fmt::format("PulseAudio error {}", code);
  return text;
}

Result<std::unique_ptr<Client>> Client::connect(const std::string& client_name, std::chrono::milliseconds timeout) {
  // Owned from the start, so each early return below frees what exists so far through the
  // destructor.
  std::unique_ptr<Client> client(new Client());
  client->mainloop_ = pa_mainloop_new();
  if (client->mainloop_ == nullptr) return fail(error_text(PA_ERR_INTERNAL));
  client->context_ = pa_context_new(pa_mainloop_get_api(client->mainloop_), client_name.c_str());
  if (client->context_ == nullptr) return fail(error_text(PA_ERR_INTERNAL));
  // Never start a server of our own: a desktop without one has no system audio.
  if (pa_context_connect(client->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(client->last_error());
  }
  pa_context* context = client->context_;
  auto ready = client->run_until([context] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, timeout);
  if (!ready) return fail(ready.error());
  return client;
}

// The context goes before the loop whose API it was created on; the null tests cover a connect
// that failed halfway.
Client::~Client() {
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (mainloop_ != nullptr) pa_mainloop_free(mainloop_);
}

bool Client::good() const { return context_ != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

std::string Client::last_error() const {
  int code = pa_context_errno(context_);
  // A connection that ended without an error code was closed by the server.
  return error_text(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
}

Status Client::iterate(std::chrono::milliseconds timeout) {
  if (pa_mainloop_prepare(mainloop_, to_microseconds(timeout)) < 0 || pa_mainloop_poll(mainloop_) < 0 ||
      pa_mainloop_dispatch(mainloop_) < 0) {
    return fail(error_text(PA_ERR_IO));
  }
  return ok();
}

void Client::wakeup() { pa_mainloop_wakeup(mainloop_); }

Status Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + timeout;
  while (!done()) {
    if (!good()) return fail(last_error());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    // Less than a whole millisecond left counts as expired: 0.9 ms truncates to 0. A negative wait
    // must not reach iterate, since PulseAudio takes it as no limit.
    if (left.count() <= 0) return fail(error_text(PA_ERR_TIMEOUT));
    if (auto turned = iterate(left); !turned) return turned;
  }
  return ok();
}

// A failed stream also ends the wait; the context may stay good then, and the caller would
// otherwise sit out the whole timeout.
Status Client::await_stream(pa_stream* stream, std::chrono::milliseconds timeout) {
  return run_until(
      [stream] {
        auto state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      timeout);
}

Status Client::finish(pa_operation* operation, std::chrono::milliseconds timeout) {
  if (operation == nullptr) return fail(last_error());
  auto done = run_until([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
  if (done && pa_operation_get_state(operation) == PA_OPERATION_CANCELLED) done = fail(last_error());
  // Cancelling keeps the callback from running later, when its userdata on the caller's stack is
  // gone.
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

Result<ServerInfo> Client::server_info(std::chrono::milliseconds timeout) {
  ServerInfo info;
  auto on_info = [](pa_context*, const pa_server_info* server, void* userdata) {
    auto* out = static_cast<ServerInfo*>(userdata);
    if (server == nullptr) return;
    if (server->default_sink_name != nullptr && *server->default_sink_name != '\0') {
      out->default_sink = server->default_sink_name;
    }
    if (server->default_source_name != nullptr && *server->default_source_name != '\0') {
      out->default_source = server->default_source_name;
    }
  };
  if (auto done = finish(pa_context_get_server_info(context_, on_info, &info), timeout); !done) {
    return fail(done.error());
  }
  return info;
}

}  // namespace vorn::audio::pulse
