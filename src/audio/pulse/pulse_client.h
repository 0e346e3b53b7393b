#pragma once
// One connection to the sound server with its own (non-threaded) main loop, driven
// by whichever thread calls it. Internal to src/audio/pulse.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/core/result.h"

namespace vorn::audio::pulse {

// The one translator of PulseAudio error codes into our text.
std::string error_text(int code);

struct ServerInfo {
  std::optional<std::string> default_sink;
  std::optional<std::string> default_source;
};

// Not thread-safe: one thread at a time.
class Client {
 public:
  // Connects and waits until the context is ready. Failure: the server's error text.
  static Result<std::unique_ptr<Client>> connect(const std::string& client_name, std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  pa_context* context() const { return context_; }
  // False once the connection has failed or ended.
  bool good() const;
  // The context's last error.
  std::string last_error() const;

  // One turn of the loop: waits at most `timeout` for something to happen, then
  // handles it. Fails only when polling fails.
  Status iterate(std::chrono::milliseconds timeout);
  // Turns the loop until `done` holds. Fails when the connection breaks or the time
  // runs out.
  Status run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Turns the loop until a newly connected stream is ready or has failed; the caller tells
  // which from the stream's state. Fails when the connection breaks or the time runs out.
  Status await_stream(pa_stream* stream, std::chrono::milliseconds timeout);
  // Runs an operation to its end (the operation is unreferenced here).
  Status finish(pa_operation* operation, std::chrono::milliseconds timeout);

  Result<ServerInfo> server_info(std::chrono::milliseconds timeout);

  // Ends the loop's current wait early. The only member that any thread may call.
  void wakeup();

 private:
  Client() = default;
  pa_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace vorn::audio::pulse
