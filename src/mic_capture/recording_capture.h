#pragma once
// The recording's sound, captured once by the back end from the click that opens the recorder
// until the Stop: the microphone and the system sound, each as one continuous stream of its own
// on one timeline, fed to the recorder page sample for sample.
//
// The page encodes what it is fed and joins nothing, so what it hears does not depend on when it
// comes up: a page that comes late is fed from the first sample, one loaded in a lost page's place
// from the last sample the lost one handed over. Stop, pause and resume act here first, so they
// hold whether the page is up or not. When the sound server goes away mid-recording the capture
// reconnects as soon as it is back and keeps the time it was gone as silence of its length.
//
// The timeline: frame F at `kTimelineRate` is microphone sample F and system sample
// timeline_to(F, system rate); frame 0 is the capture's origin (its start). Paused time is not on
// it. A stream's samples are placed on it by the clock only where the stream begins again (its
// start, a resume, a reconnect); in between every sample follows the one before.
//
// One object per application. Any thread may call its members; only attach_or_start() waits on
// the sound server (bounded, for the sources to open). The listener is called on the capture's
// threads (its audio also in attach_or_start()) under the capture's lock: it must not call back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/audio/microphone_source.h"
#include "src/core/result.h"
#include "src/core/task_group.h"

namespace vorn::mic_capture {

inline constexpr const char* kMicrophoneThreadName = "vorn-mic-capture";
// Linux keeps the first 15 characters of a thread's name.
inline constexpr const char* kSystemThreadName = "vorn-wasapi-loopback";
inline constexpr uint32_t kTimelineRate = 44100;

enum class Source { kMicrophone, kSystem };

struct Sources {
  bool microphone = false;
  bool system = false;
};

// Where the two streams end: how many samples of each lie on the timeline from frame 0 on.
struct StreamEnds {
  uint64_t microphone = 0;
  uint64_t system = 0;
};

// What a page learns when it attaches.
struct Attached {
  uint64_t id = 0;            // names this capture in stop() and acknowledge()
  int64_t started_at_ms = 0;  // wall time of timeline frame 0
  Sources sources;
  uint64_t from = 0;  // the timeline frame the page's streams begin at
  bool paused = false;
  bool ended = false;
};

// The sound the capture holds from the last acknowledged frame on, both streams at the timeline's
// rate (the system sound resampled along it), for keeping when no page will take it.
struct HeldSound {
  int64_t started_at_ms = 0;
  uint64_t from = 0;
  uint64_t frames = 0;
  std::vector<int16_t> microphone;  // empty when the capture has none
  std::vector<int16_t> system;      // empty when the capture has none
};

enum class ServerChange {
  kLost,            // a wanted source's stream broke: the sound server went away
  kBack,            // every wanted source is open again
  kEndedWhileLost,  // the recording ended before it came back
};

class RecordingCapture {
 public:
  struct Listener {
    // New samples of one stream from `at` (that stream's own sample index) for the page.
    std::function<void(Source source, uint64_t at, const std::vector<int16_t>& samples)> audio;
    // `missed_ms`: how long the server was gone (0 with kLost).
    std::function<void(ServerChange change, int64_t missed_ms)> server;
    // A capture begun by start() could not open a wanted source: there is no recording.
    std::function<void(const std::string& error)> start_failed;
  };

  struct Options {
    audio::MicrophoneFormat microphone{kTimelineRate, 882};
    audio::MicrophoneFormat system{16000, 640};
    // How long one read may leave a stop or a pause unheard.
    std::chrono::milliseconds read_wait{20};
    // How long a Stop waits for the sound heard before it that a source has not read yet (its
    // thread did not run: a loaded machine). Usually one read.
    std::chrono::milliseconds stop_drain{1000};
    // Between two attempts to reach a sound server that went away.
    std::chrono::milliseconds reconnect_wait{250};
    // How long attach_or_start() waits for the sources of a capture it begins to open.
    std::chrono::milliseconds open_wait{5000};
    // Sound no page took yet is held up to this much; older sound is dropped, and said so (an
    // hour of both streams is about 430 MB).
    std::chrono::seconds held_limit{3600};
    // Wall time in milliseconds since 1970.
    std::function<int64_t()> now_ms;
  };

  // Either source may be null (a build without one): a capture wanting it fails to start.
  RecordingCapture(std::shared_ptr<audio::MicrophoneSource> microphone, std::shared_ptr<audio::MicrophoneSource> system,
                   TaskGroup& tasks, Options options);
  ~RecordingCapture();
  RecordingCapture(const RecordingCapture&) = delete;
  RecordingCapture& operator=(const RecordingCapture&) = delete;

  // Set once at start, before the first capture.
  void set_listener(Listener listener);

  // Begins a capture of `wanted` now, on threads of its own. One held before is ended; what it
  // held stays only while no page took it yet (a Stop before its page was up) or for its page's
  // stop. Does not wait for the sound server.
  void start(Sources wanted);
  // The recorder page attaches: to the oldest capture that was stopped before any page attached
  // and then replaced by the next recording's (its window opened first; the next ones open after
  // it); else to the capture held when it runs, or when it ended before any page attached (a Stop
  // before the page was up); otherwise a capture of `wanted` begins now and this waits until its
  // sources are open. The page is fed from the last frame acknowledged (0 for a new capture),
  // every sample held once more, then each as it comes. Failure: why a source could not be
  // opened.
  Result<Attached> attach_or_start(Sources wanted);
  // The page went: nothing is fed until one attaches again; the capture goes on.
  void detach();
  // Nothing is captured from now until resume(); the timeline stands still meanwhile.
  void pause();
  void resume();
  // Ends the capture (the one named `id`, when given, current or earlier): nothing heard after
  // this moment is kept. Idempotent; the sound held stays for the page. Answers where the streams
  // end (zeros when no such capture is held). A page that names an earlier capture (a start came
  // after its Stop) hears where that one ended, and the current one goes on.
  StreamEnds stop(std::optional<uint64_t> id = std::nullopt);
  // The page's audio handed over holds the timeline of capture `id` (current or earlier) up to
  // `frames`, where a page in its place goes on from: what comes before it is let go.
  void acknowledge(std::optional<uint64_t> id, uint64_t frames);
  // Lets the capture go with what it held (the recorder's window went); with `id`, only that
  // capture (current or earlier).
  void drop(std::optional<uint64_t> id = std::nullopt);
  // The id of the capture held.
  std::optional<uint64_t> current_id() const;

  // A capture is held and not stopped.
  bool running() const;
  // The capture held was ended by stop() (not by a failure to open, nor let go).
  bool stopped() const;
  bool paused() const;
  // Where the held capture's streams end now.
  StreamEnds ends() const;
  // A page attached to the capture held (or the one named `id`), at some time.
  bool page_attached(std::optional<uint64_t> id = std::nullopt) const;
  // Wall time in milliseconds of the capture's timeline frame 0 (its click), for `id`.
  std::optional<int64_t> started_at_ms(uint64_t id) const;
  // The capture named `id` was stopped before any page attached and is not let go: a page is to
  // take it.
  bool waits_for_its_page(uint64_t id) const;
  // What the capture held (or the one named `id`) holds, none when there is no such capture or
  // it holds nothing.
  std::optional<HeldSound> held_sound(std::optional<uint64_t> id = std::nullopt) const;

  // One recording's capture and its threads' state (its own file's business).
  struct Capture;

 private:
  void begin(Sources wanted);
  std::shared_ptr<Capture> current() const;
  // The current capture or an earlier one kept, by id; the second under mutex_.
  std::shared_ptr<Capture> held(uint64_t id) const;
  std::shared_ptr<Capture> held_locked(uint64_t id) const;
  // Under mutex_: `capture`, replaced or let go, is kept as long as it is wanted.
  void keep_earlier(std::shared_ptr<Capture> capture);
  // The oldest earlier capture that still waits for its page (see attach_or_start).
  std::shared_ptr<Capture> oldest_waiting_for_its_page() const;

  const std::shared_ptr<audio::MicrophoneSource> microphone_;
  const std::shared_ptr<audio::MicrophoneSource> system_;
  TaskGroup& tasks_;
  const Options options_;
  mutable std::mutex mutex_;
  std::shared_ptr<Capture> current_;  // guarded by mutex_
  // Those replaced or let go that still wait for their page, oldest first, and the last one (for
  // its page's stop); guarded by mutex_.
  std::vector<std::shared_ptr<Capture>> earlier_;
  uint64_t last_id_ = 0;                // guarded by mutex_
  std::shared_ptr<Listener> listener_;  // guarded by mutex_
};

// A timeline frame as a sample index of a stream at `rate`, rounded to the nearest.
uint64_t timeline_to(uint64_t frames, uint32_t rate);

}  // namespace vorn::mic_capture
