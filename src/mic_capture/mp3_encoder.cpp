/*
 * Encodes a recording held in memory into one MP3 byte vector with LAME. Whether `right` holds
 * samples decides between stereo and mono; the sound then goes through in chunks, and a final
 * flush brings out what the encoder still holds. A failed encode or flush returns an error instead
 * of the bytes made so far.
 */
#include "src/mic_capture/mp3_encoder.h"

#include <lame/lame.h>

#include <memory>

#include <fmt/format.h>

namespace vorn::mic_capture {

namespace {

constexpr int kRate = 44100;
constexpr int kBitRateKbps = 128;
// Also sizes the output buffer: 4096 * 5 / 4 + 7200 = 12,320 bytes.
constexpr size_t kChunkFrames = 4096;

struct LameDeleter {
  void operator()(lame_global_flags* flags) const { lame_close(flags); }
};

}  // namespace

Result<std::vector<uint8_t>> encode_recording_mp3(const std::vector<int16_t>& left, const std::vector<int16_t>& right) {
  const bool stereo = !right.empty();
  if (stereo && right.size() != left.size()) return fail(std::string("the two channels differ in length"));
  // Closes the encoder on every return below.
  std::unique_ptr<lame_global_flags, LameDeleter> lame(lame_init());
  if (!lame) return fail(std::string("the MP3 encoder could not be made"));
  lame_set_num_channels(lame.get(), stereo ? 2 : 1);
  lame_set_in_samplerate(lame.get(), kRate);
  lame_set_out_samplerate(lame.get(), kRate);
  lame_set_brate(lame.get(), kBitRateKbps);
  lame_set_VBR(lame.get(), vbr_off);
  lame_set_mode(lame.get(), stereo ? STEREO : MONO);
  lame_set_disable_reservoir(lame.get(), 1);
  lame_set_bWriteVbrTag(lame.get(), 0);
  lame_set_write_id3tag_automatic(lame.get(), 0);
  if (lame_init_params(lame.get()) < 0) return fail(std::string("the MP3 encoder refused its settings"));

  std::vector<uint8_t> out;
  // LAME's own bound for a buffer of n frames: 1.25 n + 7200 bytes.
  std::vector<uint8_t> buffer(kChunkFrames * 5 / 4 + 7200);
  for (size_t at = 0; at < left.size(); at += kChunkFrames) {
    // The last chunk may be shorter: 10,000 samples go in as 4096, 4096 and 1808.
    const int frames = int(std::min(kChunkFrames, left.size() - at));
    const short* l = left.data() + at;
    // In mono `right` is empty, so the left pointer is passed twice.
    const short* r = stereo ? right.data() + at : l;
    int made = lame_encode_buffer(lame.get(), l, r, frames, buffer.data(), int(buffer.size()));
    if (made < 0) return fail(fmt::format("the MP3 encoder failed ({})", made));
    out.insert(out.end(), buffer.begin(), buffer.begin() + made);
  }
  int made = lame_encode_flush(lame.get(), buffer.data(), int(buffer.size()));
  if (made < 0) return fail(fmt::format("the MP3 encoder failed at its end ({})", made));
  out.insert(out.end(), buffer.begin(), buffer.begin() + made);
  return out;
}

}  // namespace vorn::mic_capture
