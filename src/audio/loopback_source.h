#pragma once
// The sound the computer plays, as the capture thread of system audio reads it.
//
// A LoopbackSource is a factory that any thread may use. Each stream it makes belongs
// to the one thread that connected it: its steps run in the order declared below, on
// that thread only, and the stream is destroyed there too.
//
// Failures are the sound system's own error text without any prefix; the caller
// says which step failed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/core/result.h"

namespace vorn::audio {

// Interleaved 32-bit little-endian float frames; the server converts whatever the
// device uses into this.
struct StreamFormat {
  uint32_t channels = 2;
  uint32_t sample_rate = 48000;
  // Frames per block the server should deliver: small blocks keep the stream close
  // to real time.
  uint32_t block_frames = 960;
};

// One block of captured frames, valid until release_packet().
struct Packet {
  const void* data = nullptr;  // interleaved frames; unset for a silent packet
  uint64_t frames = 0;
  bool silent = false;  // the server has no data for this span: treat it as zeros
};

enum class WaitStatus { kReady, kTimedOut };

class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;

  // Finds the monitor of the default output device. Fails when there is none.
  virtual Status find_default_output() = 0;
  // Opens the capture of that monitor in the given format, not yet running.
  virtual Status initialize(const StreamFormat& format) = 0;
  virtual Status start() = 0;
  // Waits at most `timeout` for captured data. A stream that broke reports Ready so
  // that next_packet() names the cause; a failure here means the wait itself failed.
  virtual Result<WaitStatus> wait(std::chrono::milliseconds timeout) = 0;
  // The next captured block, or nullopt when everything received so far was read.
  // Every block returned must be handed back with release_packet() before the next.
  virtual Result<std::optional<Packet>> next_packet() = 0;
  virtual Status release_packet() = 0;
  virtual Status stop() = 0;
};

class LoopbackSource {
 public:
  virtual ~LoopbackSource() = default;
  // Connects to the sound server; the stream belongs to the calling thread.
  virtual Result<std::unique_ptr<LoopbackStream>> connect() = 0;
};

}  // namespace vorn::audio
