// Capture sessions: the source outputs (record streams) of the default source.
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

 private:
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
    struct Listing {
      uint32_t source;
      std::vector<CaptureSession> sessions;
    } listing{source, {}};
    auto on_output = [](pa_context*, const pa_source_output_info* output, int, void* userdata) {
      auto* out = static_cast<Listing*>(userdata);
      if (output == nullptr || output->source != out->source) return;
      out->sessions.push_back(CaptureSession{process_id_of(output->proplist), output->corked == 0});
    };
    auto done =
        client_->finish(pa_context_get_source_output_info_list(client_->context(), on_output, &listing), kQueryTimeout);
    if (!done) return fail(done.error());
    return std::move(listing.sessions);
  }

  const std::string client_name_;
  std::mutex mutex_;
  std::unique_ptr<pulse::Client> client_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<CaptureSessions> make_pulse_capture_sessions(std::string client_name) {
  return std::make_shared<PulseCaptureSessions>(std::move(client_name));
}

}  // namespace vorn::audio
