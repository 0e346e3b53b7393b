#pragma once
// The length of MPEG audio (MP3) read from its frame headers: every frame's samples summed,
// ID3 tags and the encoder's Xing/Info frame skipped, so joined streams count whole.
#include <cstdint>
#include <optional>
#include <string_view>

namespace stt_companion {

struct Mp3Length {
  double seconds = 0;
  uint64_t frames = 0;
};

// Nothing when the bytes hold no MPEG audio frame.
std::optional<Mp3Length> mp3_length(std::string_view bytes);

}  // namespace stt_companion
