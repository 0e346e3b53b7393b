#pragma once
// The microphone from the click on "Start Recording" until the recorder page's own capture runs.
//
// The recorder's page takes a second or more to come up and open the microphone (seconds on a
// busy machine), and those are the seconds in which people say who they are. So the back end
// opens the default source as the recorder window is opened and keeps what it hears; the page,
// once its own capture delivers, takes it and puts it before its first block (the join is the
// page's: it holds both sides). What nobody takes is dropped at the window's end or at the
// limit: it never reaches a file.
//
// One object per application. Any thread may call its members; none waits on the sound server
// but take(), which waits (bounded) for the capture's last read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "src/audio/microphone_source.h"
#include "src/core/task_group.h"

namespace vorn::mic_capture {

inline constexpr const char* kLeadInThreadName = "vorn-mic-leadin";

// What the back end heard before the page took over.
struct LeadIn {
  std::vector<int16_t> samples;  // mono, signed 16-bit
  uint32_t sample_rate = 0;
  // Wall time of the first sample, milliseconds since 1970.
  int64_t started_at_ms = 0;
};

class MicrophoneLeadIn {
 public:
  struct Options {
    audio::MicrophoneFormat format;
    // A capture nobody took by then ends and drops what it held: the page that should have
    // taken it never came. A page's start takes seconds, but more than 30 s was seen with every
    // core busy twice over; two minutes of sound are 10 MB.
    std::chrono::milliseconds limit{120000};
    // How long one read may leave a take or a stop unheard.
    std::chrono::milliseconds read_wait{20};
    // How long take() waits for the capture's last read (or its opening, still under way).
    std::chrono::milliseconds take_wait{1500};
    // Wall time in milliseconds since 1970.
    std::function<int64_t()> now_ms;
    // What the log calls the source.
    const char* source_name = "the microphone";
  };

  MicrophoneLeadIn(std::shared_ptr<audio::MicrophoneSource> source, TaskGroup& tasks);
  MicrophoneLeadIn(std::shared_ptr<audio::MicrophoneSource> source, TaskGroup& tasks, Options options);
  ~MicrophoneLeadIn();
  MicrophoneLeadIn(const MicrophoneLeadIn&) = delete;
  MicrophoneLeadIn& operator=(const MicrophoneLeadIn&) = delete;

  // Begins a capture on a thread of its own; one begun earlier and not taken is dropped. Does
  // not wait for the sound server. Without a source (a program built without one) nothing.
  void start();
  // Ends the capture and hands over what it heard, up to now. Nothing when none was begun, it
  // was taken or dropped already, or it could not open the microphone (logged by the capture).
  std::optional<LeadIn> take();
  // Ends the capture, if any, and drops what it heard.
  void discard();
  // A capture was begun and is neither taken nor dropped.
  bool capturing() const;

 private:
  struct Capture;
  static void run(std::shared_ptr<Capture> capture, std::shared_ptr<audio::MicrophoneSource> source,
                  const Options& options);

  const std::shared_ptr<audio::MicrophoneSource> source_;
  TaskGroup& tasks_;
  const Options options_;
  mutable std::mutex mutex_;
  std::shared_ptr<Capture> current_;  // guarded by mutex_
};

}  // namespace vorn::mic_capture
