/*
 * Walks a byte buffer from front to back and adds up the playing time of the MPEG audio frames it
 * finds. At each position an ID3v2 tag is jumped whole; otherwise the four header bytes are
 * decoded into a frame length and sample count. The frame is accepted only if something plausible
 * follows it. Accepted frames move the position by their length, anything else by one byte, so the
 * scan regains sync after garbage.
 */
#include "mp3_frames.h"

#include <cstddef>

namespace stt_companion {

namespace {

struct Frame {
  std::size_t length = 0;  // bytes, header included
  unsigned samples = 0;    // per channel
  unsigned sample_rate = 0;
  std::size_t side_info = 0;  // bytes between the header and a Xing/Info tag
};

// kbit/s by [MPEG-1?][layer 1..3][index]; 0 is "free" and 15 is invalid.
constexpr unsigned kBitrates[2][3][16] = {
    {// MPEG-2 and 2.5
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
    {// MPEG-1
     {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
};
constexpr unsigned kSampleRates[3] = {44100, 48000, 32000};

std::optional<Frame> read_header(std::string_view bytes, std::size_t at) {
  if (at + 4 > bytes.size()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  if (b(0) != 0xFF || (b(1) & 0xE0) != 0xE0) return std::nullopt;
  unsigned version = (b(1) >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  unsigned layer_bits = (b(1) >> 1) & 3;
  unsigned bitrate_index = b(2) >> 4;
  unsigned rate_index = (b(2) >> 2) & 3;
  unsigned padding = (b(2) >> 1) & 1;
  unsigned mode = b(3) >> 6;
  // Besides rejecting reserved values, this keeps the table lookups below in bounds: layer bits 0
  // would give layer 4, and rate index 3 is past the end of kSampleRates. Bitrate index 0 names no
  // bitrate, so no length could be computed from it.
  if (version == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
    return std::nullopt;
  }
  bool mpeg1 = version == 3;
  unsigned layer = 4 - layer_bits;  // 1..3
  unsigned bitrate = kBitrates[mpeg1 ? 1 : 0][layer - 1][bitrate_index] * 1000;
  // The table holds MPEG-1 rates; version 2 halves them and 2.5 quarters them, so 44100 becomes
  // 22050 or 11025.
  unsigned rate = kSampleRates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  Frame frame;
  frame.sample_rate = rate;
  if (layer == 1) {
    frame.samples = 384;
    frame.length = (12 * bitrate / rate + padding) * 4;
  } else if (layer == 2 || mpeg1) {
    frame.samples = 1152;
    // 144 is 1152 samples / 8 bits. At 128 kbit/s and 44100 Hz the division truncates to 417
    // bytes, and the padding bit makes it 418.
    frame.length = 144 * bitrate / rate + padding;
  } else {
    frame.samples = 576;
    frame.length = 72 * bitrate / rate + padding;
  }
  bool mono = mode == 3;
  frame.side_info = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  if (frame.length < 4) return std::nullopt;
  return frame;
}

// The encoder's first frame that only describes the stream carries no audio.
bool is_info_frame(std::string_view bytes, std::size_t at, const Frame& frame) {
  std::size_t tag = at + 4 + frame.side_info;
  if (tag + 4 > bytes.size()) return false;
  std::string_view name = bytes.substr(tag, 4);
  return name == "Xing" || name == "Info" || name == "VBRI";
}

// Whole size of the tag at this position, or 0 if there is none. The size field carries 7 bits per
// byte: 00 00 02 01 is 2 * 128 + 1 = 257, plus the 10-byte header gives 267.
std::size_t id3v2_size(std::string_view bytes, std::size_t at) {
  if (at + 10 > bytes.size() || bytes.substr(at, 3) != "ID3") return 0;
  std::size_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) size = (size << 7) | (static_cast<unsigned char>(bytes[at + i]) & 0x7F);
  bool footer = (static_cast<unsigned char>(bytes[at + 5]) & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

}  // namespace

std::optional<Mp3Length> mp3_length(std::string_view bytes) {
  Mp3Length length;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    if (std::size_t tag = id3v2_size(bytes, at)) {
      at += tag;
      continue;
    }
    auto frame = read_header(bytes, at);
    // A frame counts only when the next one (or the end) follows it, which keeps stray sync
    // bytes inside tags or garbage from counting.
    bool confirmed = frame && (at + frame->length >= bytes.size() || read_header(bytes, at + frame->length) ||
                               id3v2_size(bytes, at + frame->length) || bytes.substr(at + frame->length, 3) == "TAG");
    if (!confirmed) {
      ++at;
      continue;
    }
    if (!is_info_frame(bytes, at, *frame)) {
      // Each frame uses its own rate, so streams with differing rates still sum correctly; 1152
      // samples at 44100 Hz add about 0.026 s.
      length.seconds += static_cast<double>(frame->samples) / frame->sample_rate;
      ++length.frames;
    }
    at += frame->length;
  }
  if (length.frames == 0) return std::nullopt;
  return length;
}

}  // namespace stt_companion
