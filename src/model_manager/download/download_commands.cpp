/*
 * Runs the two model downloads through one shared path, with a Kind supplying what differs between
 * them. run() claims the kind's busy flag and logs a failure; fetch() removes the readiness
 * marker, downloads the bundles, writes the marker again and then sends the closing event. That
 * order keeps the marker absent while files are being replaced, so an interrupted download leaves
 * the model marked as not ready.
 */
#include "src/model_manager/download/download_commands.h"

#include <fmt/format.h>

#include "src/core/atomic_write.h"
#include "src/core/error.h"
#include "src/core/log.h"
#include "src/core/text.h"
#include "src/core/time.h"
#include "src/model_manager/model_lock.h"
#include "src/model_manager/readiness.h"

namespace vorn::model_download {

namespace fs = std::filesystem;

namespace {

// Clears a claimed flag when the command ends, also when its task is dropped.
class BusyClaim {
 public:
  explicit BusyClaim(std::atomic<bool>& flag) : flag_(flag) {}
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;
  ~BusyClaim() { flag_.store(false); }

 private:
  std::atomic<bool>& flag_;
};

Status remove_marker(const fs::path& marker, std::string_view message) {
  std::error_code ec;
  fs::remove(marker, ec);
  // A marker that is already gone counts as removed, as on a first download.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(fmt::format(fmt::runtime(message), error_message(ec)));
  return ok();
}

}  // namespace

// What tells the two downloads apart.
struct ModelDownloads::Kind {
  // A pointer to member, so that one run() can claim either flag of its object.
  std::atomic<bool> ModelDownloads::*busy;
  std::string_view events;  // kSpeechEvents or kNotesEvents
  bool speech;
  std::string_view name;  // for the log
};

ModelDownloads::ModelDownloads(Runtime& runtime, Clock& clock, DataRootFn data_root, EmitFn emit, EngineOptions engine)
    : runtime_(runtime),
      clock_(clock),
      data_root_(std::move(data_root)),
      emit_(std::move(emit)),
      engine_(std::move(engine)) {}

asio::awaitable<Status> ModelDownloads::download_local_stt() {
  // Static because the coroutines hold the Kind by reference across their suspensions.
  static const Kind kSpeech{&ModelDownloads::stt_busy_, kSpeechEvents, true, "speech models"};
  co_return co_await run(kSpeech);
}

asio::awaitable<Status> ModelDownloads::download_local_llm() {
  static const Kind kNotes{&ModelDownloads::llm_busy_, kNotesEvents, false, "language model"};
  co_return co_await run(kNotes);
}

asio::awaitable<Status> ModelDownloads::run(const Kind& kind) {
  std::atomic<bool>& busy = this->*kind.busy;
  bool idle = false;
  // Test and claim are one atomic step, so of two simultaneous calls one gets the flag. The claim
  // object is made only after success; otherwise a refused call would clear the flag of the
  // running download.
  if (!busy.compare_exchange_strong(idle, true)) co_return fail(std::string(kBusyMessage));
  BusyClaim claim(busy);
  auto fetching = fetch(kind);
  Status done = co_await std::move(fetching);
  // The view shows "Download failed" with the reason (the reply's text); the log adds the
  // host it came from.
  if (!done)
    log_error("model-download: ", fmt::format("{} from {} failed: {}", kind.name,
                                              model_manager::windows_model_lock().cdn_base, done.error()));
  co_return done;
}

asio::awaitable<Status> ModelDownloads::fetch(const Kind& kind) {
  auto root = data_root_();
  if (!root) co_return fail(root.error());

  // From here on this kind is not ready until the download has completed.
  fs::path marker =
      kind.speech ? model_manager::models_manifest_path(*root) : model_manager::llm_install_dir(*root) / ".complete";
  // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
  Status removed;
  if (kind.speech) {
    removed = remove_marker(marker, "invalidate STT readiness marker: {}");
  } else {
    removed = co_await runtime_.blocking([&] { return remove_marker(marker, "invalidate LLM readiness marker: {}"); });
  }
  // Nothing is fetched while the old marker stands, or it could vouch for files that are only
  // partly replaced.
  if (!removed) co_return removed;

  const auto& lock = model_manager::windows_model_lock();
  std::string progress_event = fmt::format("{}/progress", kind.events);
  // Holds its own copy of the event name but reaches emit_ through `this`, so the object must
  // outlive the download.
  auto progress = [this, progress_event](double share) { emit_(progress_event, json::Value(share)); };
  Status done = co_await fetch_model_bundles(runtime_, clock_, lock.cdn_base, model_manager::models_dir(*root),
                                             kind.speech ? lock.speech : lock.notes, progress, engine_);
  if (done) {
    // Capturing by reference works because this coroutine's frame keeps the locals alive while it
    // awaits the job.
    done = co_await runtime_.blocking([&]() -> Status {
      if (!kind.speech) return write_llm_marker(marker);
      // A clock set before 1970 gives a negative count, which is recorded as "unix:0".
      int64_t seconds = std::max<int64_t>(0, unix_seconds(clock_.now()));
      return model_manager::write_models_manifest(*root, fmt::format("unix:{}", seconds));
    });
  }
  // Decided after the marker step, so a failed marker write is reported as an error even though
  // the files arrived. The busy flag is still set when either event goes out; run() releases it
  // later.
  if (done) {
    emit_(fmt::format("{}/done", kind.events), json::Value(nullptr));
  } else {
    emit_(fmt::format("{}/error", kind.events), json::Value(done.error()));
  }
  co_return done;
}

Status write_llm_marker(const fs::path& marker) {
  fs::path folder = marker.parent_path();
  // A bare file name such as ".complete" has no parent folder and is refused.
  if (folder.empty()) return fail("invalid llm marker path");
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("create llm marker dir: {}", error_message(ec)));
  std::string key = model_manager::notes_models_key();
  if (auto written = write_file_plain(marker, key); !written)
    return fail(fmt::format("write llm marker: {}", errno_message(written.error().err)));
  return ok();
}

}  // namespace vorn::model_download
