#pragma once
// The recorder's drafts once its page is going: the wait until the finalize has committed what
// the page handed over (at the quit, and when the page ended after reporting its stop), and
// what is kept and released when the page ended without its finalize.
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "src/core/shared_ref.h"
#include "src/host/app.h"

namespace vorn::vault {
class RecordingStore;
}
namespace vorn::system_audio {
class SystemAudioCapture;
}

namespace vorn::ui_flows {

// How long the quit, or a recorder window whose page ended, waits for the finalize.
inline constexpr std::chrono::milliseconds kRecordingQuitBound{10'000};

// How a wait for the recorder's drafts ended.
enum class DraftWait { kSettled, kGivenUp, kTimedOut };

// Looks, every 50 ms of the App's clock, whether `settled` holds (the finalize committed what
// the page handed over), while `waiting` holds and until `bound` has passed.
boost::asio::awaitable<DraftWait> wait_for_drafts(host::App& app, std::function<bool()> settled,
                                                  std::function<bool()> waiting, std::chrono::milliseconds bound);

// The recorder's page ended without its finalize (its web process ended, its tab closed, its
// window went): what it handed over is kept at once, as the next start would keep it, on a
// blocking worker. Any thread.
void keep_drafts_of_ended_recorder(host::App& app, const SharedRef<vault::RecordingStore>& store);

// The system-audio capture that page started, stopped on a blocking worker (its stop waits for
// a start that holds the slot), so that a page in its place is not refused its own. Any thread.
void release_capture_of_ended_recorder(host::App& app, const SharedRef<system_audio::SystemAudioCapture>& capture);

}  // namespace vorn::ui_flows
