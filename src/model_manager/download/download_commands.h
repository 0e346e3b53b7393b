#pragma once
// The page's two model downloads, `download_local_stt` (the speech models) and
// `download_local_llm` (the notes model): a busy flag per kind, the readiness marker
// removed before and written after, progress, done and error events to every window.
//
// Ownership: one ModelDownloads per application context (its two flags are the process's
// busy flags); the runtime, clock and callbacks it was given must outlive it. A speech and
// a notes download may run at once; a second call of the same kind fails at once.
// Threads: the commands run as coroutines on the runtime; file work on its blocking workers.
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/core/result.h"
#include "src/core/runtime.h"
#include "src/model_manager/download/engine.h"

namespace vorn::model_download {

inline constexpr std::string_view kBusyMessage = "a model download is already in progress";
// Each kind's events: "{area}/progress", "{area}/done" and "{area}/error".
inline constexpr std::string_view kSpeechEvents = "model://stt";
inline constexpr std::string_view kNotesEvents = "model://llm";

// Sends one event to every window; a failure to send is the sender's to ignore.
using EmitFn = std::function<void(const std::string& event, json::Value payload)>;
// The data root, looked up afresh ("neither HOME nor USERPROFILE is set").
using DataRootFn = std::function<Result<std::filesystem::path>()>;

class ModelDownloads {
 public:
  ModelDownloads(Runtime& runtime, Clock& clock, DataRootFn data_root, EmitFn emit, EngineOptions engine = {});
  ModelDownloads(const ModelDownloads&) = delete;
  ModelDownloads& operator=(const ModelDownloads&) = delete;

  // Replies (ends) only when the whole download has ended: ok after "model://stt/done", or
  // the error text that "model://stt/error" carried. Failures before the download starts
  // (busy, data root, "invalidate STT readiness marker: {}") send no event.
  asio::awaitable<Status> download_local_stt();
  // The same for the notes model with "model://llm/..." and "invalidate LLM readiness
  // marker: {}"; the marker `.complete` is written after the file is verified.
  asio::awaitable<Status> download_local_llm();

  bool stt_busy() const { return stt_busy_.load(); }
  bool llm_busy() const { return llm_busy_.load(); }

 private:
  struct Kind;
  asio::awaitable<Status> run(const Kind& kind);
  asio::awaitable<Status> fetch(const Kind& kind);

  Runtime& runtime_;
  Clock& clock_;
  DataRootFn data_root_;
  EmitFn emit_;
  EngineOptions engine_;
  std::atomic<bool> stt_busy_{false};
  std::atomic<bool> llm_busy_{false};
};

// Writes the notes key, without a line end, as the whole content of the marker. "invalid
// llm marker path", "create llm marker dir: {}", "write llm marker: {}". Blocking.
Status write_llm_marker(const std::filesystem::path& marker);

}  // namespace vorn::model_download
