#pragma once
// The body of the loopback capture thread: opens the default output's monitor,
// reports the outcome of the start-up, then turns every captured block into one
// "system-audio-data" event until told to stop.
#include <chrono>
#include <functional>
#include <string>

#include "src/audio/loopback_source.h"
#include "src/core/json.h"
#include "src/system_audio/channels.h"
#include "src/system_audio/downmix.h"

namespace vorn::system_audio {

// Sends one event to every window. Called on the capture thread.
using EventSink = std::function<void(const std::string& event, json::Value payload)>;

inline constexpr const char* kSystemAudioEvent = "system-audio-data";

struct CaptureOptions {
  // What the thread asks of the server; frames are always handled in this format.
  // Blocks of 40 ms: the page mixes the sound in blocks of about 93 ms, so two or three
  // arrive for each, while every block is one event that the program and the recorder's
  // web process each handle (20 ms blocks cost the recording about 3 to 7 % of a core
  // more; 100 ms blocks, longer than the page's own, no less).
  audio::StreamFormat format{2, 48000, 1920};
  // How long one wait for data may go unnoticed by a stop request.
  std::chrono::milliseconds packet_wait{200};
};

// Runs on the capture thread. Sends success on `init` once the stream runs, or the
// error text that ended the thread; an error is also logged as one line.
void loopback_capture_thread(audio::LoopbackSource& source, const CaptureOptions& options, const EventSink& emit,
                             StopReceiver stop, InitSender init);

// The capture loop of a started stream: returns on a stop request or the first error.
Status loopback_capture_loop(audio::LoopbackStream& stream, const CaptureOptions& options, const EventSink& emit,
                             const StopReceiver& stop, LinearResampler& resampler);

// One packet as mono samples: silence for a silent packet, else the downmix.
Result<std::vector<float>> packet_to_mono(const audio::Packet& packet, size_t channels);

// Takes what the stream holds now, packet by packet, each as mono 16 kHz little-endian PCM
// handed to `sink` (none for a packet that resamples to nothing); every packet goes back to the
// server. Returns once the stream holds no more, or on the first error.
using PcmSink = std::function<void(const std::vector<uint8_t>& pcm)>;
Status drain_packets(audio::LoopbackStream& stream, size_t channels, LinearResampler& resampler, const PcmSink& sink);

}  // namespace vorn::system_audio
