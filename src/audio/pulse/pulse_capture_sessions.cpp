// Capture sessions: the source outputs (record streams) of the default source, and the
// server's notices of their changes.
#include <atomic>
#include <charconv>
#include <mutex>

#include "src/audio/pulse/pulse_audio.h"
#include "src/audio/pulse/pulse_client.h"

namespace vorn::audio {
namespace {

// The monitor asks once a second; an answer later than this is no use to it.
constexpr std::chrono::milliseconds kQueryTimeout{2000};

struct SourceLookup {
  std::optional<uint32_t> index;
  int error = PA_OK;
};

uint32_t process_id_of(const pa_proplist* properties) {
  const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
  if (text == nullptr) return 0;
  std::string_view view(text);
  uint32_t pid = 0;
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), pid);
  if (error != std::errc() || end != view.data() + view.size()) return 0;
  return pid;
}

bool is_sound_server(const pa_proplist* properties) {
  const char* binary = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (binary == nullptr) return false;
  std::string_view name(binary);
  return name == "pipewire" || name == "pipewire-pulse" || name == "wireplumber" || name == "pulseaudio";
}

class PulseCaptureSessions final : public CaptureSessions {
 public:
  explicit PulseCaptureSessions(std::string client_name) : client_name_(std::move(client_name)) {}

  Result<std::vector<CaptureSession>> list() override {
    std::lock_guard lock(mutex_);
    auto sessions = query();
    // A broken connection is dropped so that the next call connects afresh.
    if (!sessions && client_ && !client_->good()) client_.reset();
    return sessions;
  }

  // A connection of its own, subscribed to the source outputs (a record stream that comes,
  // goes, pauses or resumes) and to the server (the default source changes), so that the
  // monitor's questions on the other connection never race with its notices.
  ChangeWait wait_for_change(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(watch_mutex_);
    if (interrupted_) return ChangeWait::kInterrupted;
    if (!watcher_ || !watcher_->good()) {
      set_waking(nullptr);
      watcher_.reset();
      auto subscribed = subscribe();
      if (!subscribed) return ChangeWait::kUnsupported;
      watcher_ = std::move(*subscribed);
      set_waking(watcher_.get());
      // What changed before the subscription is not known.
      return ChangeWait::kChanged;
    }
    changed_ = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!changed_ && !interrupted_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ChangeWait::kTimedOut;
      // A connection that broke is made again at the next call, which then answers kChanged.
      if (!watcher_->iterate(left) || !watcher_->good()) return ChangeWait::kChanged;
    }
    return interrupted_ ? ChangeWait::kInterrupted : ChangeWait::kChanged;
  }

  void interrupt() override {
    interrupted_ = true;
    std::lock_guard lock(waking_mutex_);
    if (waking_ != nullptr) waking_->wakeup();
  }

 private:
  Result<std::unique_ptr<pulse::Client>> subscribe() {
    auto client = pulse::Client::connect(client_name_, kQueryTimeout);
    if (!client) return fail(client.error());
    pa_context* context = (*client)->context();
    auto on_event = [](pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
      *static_cast<bool*>(userdata) = true;
    };
    pa_context_set_subscribe_callback(context, on_event, &changed_);
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
    if (auto done = (*client)->finish(pa_context_subscribe(context, mask, nullptr, nullptr), kQueryTimeout); !done)
      return fail(done.error());
    return client;
  }

  void set_waking(pulse::Client* client) {
    std::lock_guard lock(waking_mutex_);
    waking_ = client;
  }

  Result<std::vector<CaptureSession>> query() {
    if (!client_ || !client_->good()) {
      client_.reset();
      auto client = pulse::Client::connect(client_name_, kQueryTimeout);
      if (!client) return fail(client.error());
      client_ = std::move(*client);
    }
    auto info = client_->server_info(kQueryTimeout);
    if (!info) return fail(info.error());
    if (!info->default_source) return std::vector<CaptureSession>();
    auto source = default_source_index(*info->default_source);
    if (!source) return fail(source.error());
    return outputs_of(*source);
  }

  Result<uint32_t> default_source_index(const std::string& name) {
    SourceLookup lookup;
    auto on_source = [](pa_context* context, const pa_source_info* source, int eol, void* userdata) {
      auto* out = static_cast<SourceLookup*>(userdata);
      if (eol < 0) out->error = pa_context_errno(context);
      if (source != nullptr) out->index = source->index;
    };
    auto done = client_->finish(
        pa_context_get_source_info_by_name(client_->context(), name.c_str(), on_source, &lookup), kQueryTimeout);
    if (!done) return fail(done.error());
    if (!lookup.index) return fail(pulse::error_text(lookup.error == PA_OK ? PA_ERR_NOENTITY : lookup.error));
    return *lookup.index;
  }

  Result<std::vector<CaptureSession>> outputs_of(uint32_t source) {
    struct Output {
      CaptureSession session;
      uint32_t client;  // PA_INVALID_INDEX for a stream of a module of the server
    };
    struct Listing {
      uint32_t source;
      std::vector<Output> outputs;
    } listing{source, {}};
    auto on_output = [](pa_context*, const pa_source_output_info* output, int, void* userdata) {
      auto* out = static_cast<Listing*>(userdata);
      if (output == nullptr || output->source != out->source) return;
      // A stream of one of the server's modules records for the server, whatever client it names.
      const uint32_t client = output->owner_module == PA_INVALID_INDEX ? output->client : PA_INVALID_INDEX;
      out->outputs.push_back({CaptureSession{process_id_of(output->proplist), output->corked == 0}, client});
    };
    auto done =
        client_->finish(pa_context_get_source_output_info_list(client_->context(), on_output, &listing), kQueryTimeout);
    if (!done) return fail(done.error());
    std::vector<CaptureSession> sessions;
    for (auto& [session, client] : listing.outputs) {
      // A stream made through PipeWire's own interface (pw-record, a browser on PipeWire) carries
      // its program's id on its client only. A paused one is not asked about: it does not count.
      if (session.process_id == 0 && session.active && client != PA_INVALID_INDEX) {
        auto pid = client_process_id(client);
        if (!pid) return fail(pid.error());
        session.process_id = *pid;
      }
      sessions.push_back(session);
    }
    return sessions;
  }

  // The process id of a client; 0 when it has none, when it went meanwhile, or when it is one
  // of the sound server's own programs: their streams (an echo canceller, a loopback set up in
  // the server) record for the server, not for a meeting.
  Result<uint32_t> client_process_id(uint32_t index) {
    auto on_client = [](pa_context*, const pa_client_info* client, int, void* userdata) {
      if (client == nullptr || is_sound_server(client->proplist)) return;
      *static_cast<uint32_t*>(userdata) = process_id_of(client->proplist);
    };
    uint32_t pid = 0;
    auto done = client_->finish(pa_context_get_client_info(client_->context(), index, on_client, &pid), kQueryTimeout);
    if (!done) return fail(done.error());
    return pid;
  }

  const std::string client_name_;
  std::mutex mutex_;
  std::unique_ptr<pulse::Client> client_;  // guarded by mutex_

  std::mutex watch_mutex_;
  std::unique_ptr<pulse::Client> watcher_;  // guarded by watch_mutex_
  bool changed_ = false;                    // guarded by watch_mutex_ (set by the watcher's notices)
  std::atomic<bool> interrupted_{false};
  std::mutex waking_mutex_;
  pulse::Client* waking_ = nullptr;  // guarded by waking_mutex_: the watcher, for interrupt()
};

}  // namespace

std::shared_ptr<CaptureSessions> make_pulse_capture_sessions(std::string client_name) {
  return std::make_shared<PulseCaptureSessions>(std::move(client_name));
}

}  // namespace vorn::audio
