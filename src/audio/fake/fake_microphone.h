#pragma once
// A scripted microphone for unit tests: what a test pushes is read by the stream in order.
// Thread-safe: a test scripts it while the capture thread reads.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "src/audio/microphone_source.h"

namespace vorn::audio {

class FakeMicrophoneSource final : public MicrophoneSource {
 public:
  Result<std::unique_ptr<MicrophoneStream>> open(const MicrophoneFormat& format) override;

  // Handed to the next read of the open stream, one push a read.
  void push(std::vector<int16_t> samples);
  // The next open() fails with `text`.
  void fail_open(std::string text);
  // Every open() fails with `text` until accept_opens() (the sound server is away).
  void refuse_opens(std::string text);
  void accept_opens();
  // The open stream's next read fails with `text` (the device went away).
  void break_stream(std::string text);
  // Reads wait, whatever was pushed, until resume_reads(): a reader thread that does not run.
  void stall_reads();
  void resume_reads();
  // A read is waiting in a stall now.
  bool a_read_stalls() const;

  // Pushed blocks not yet read.
  size_t pending() const;
  // Every pushed block was read and the reader came back for more (it has used them).
  bool all_used() const;
  int opens() const;
  int streams_alive() const;
  // The format of the last open().
  MicrophoneFormat format() const;

 private:
  friend class FakeMicrophoneStream;
  mutable std::mutex mutex_;
  std::condition_variable pushed_;
  std::deque<std::vector<int16_t>> pending_;
  std::optional<std::string> open_failure_;
  std::optional<std::string> refusal_;
  std::optional<std::string> read_failure_;
  int opens_ = 0;
  int reads_since_handed_ = 0;
  bool stalled_ = false;
  int stalled_reads_ = 0;
  int alive_ = 0;
  MicrophoneFormat format_;
};

}  // namespace vorn::audio
