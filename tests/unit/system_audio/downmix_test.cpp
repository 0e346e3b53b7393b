// The pure steps of the loopback capture: downmix, sample conversion, resampling.
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <gtest/gtest.h>

#include "src/audio/loopback_source.h"
#include "src/system_audio/downmix.h"
#include "src/system_audio/loopback_thread.h"

namespace vorn::system_audio {
namespace {

// Copies the floats in the machine's own byte order, the form in which downmix_to_mono takes its
// buffer.
std::vector<std::byte> bytes_of(const std::vector<float>& samples) {
  std::vector<std::byte> out(samples.size() * sizeof(float));
  // memcpy's pointers must not be null even for no bytes, and an empty vector's may be.
  if (!out.empty()) std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// Reads little-endian pairs: the bytes 0x01, 0x80 become 0x8001, which is -32767. Writing the
// bound as i + 1 < size() keeps an empty buffer from wrapping around, as size() - 1 would, and
// drops an odd last byte.
std::vector<int16_t> samples_of(const std::vector<uint8_t>& pcm) {
  std::vector<int16_t> out;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(pcm[i] | (pcm[i + 1] << 8))));
  }
  return out;
}

// An empty `error` means the mix must succeed and equal `expected`; otherwise only the error text
// is compared.
struct DownmixCase {
  std::string name;
  std::vector<float> samples;
  size_t extra_bytes;  // trailing bytes that make the buffer not whole frames
  size_t channels;
  std::vector<float> expected;
  std::string error;
};

class DownmixTest : public testing::TestWithParam<DownmixCase> {};

TEST_P(DownmixTest, MixesOrNamesTheFault) {
  const auto& c = GetParam();
  auto bytes = bytes_of(c.samples);
  // The added bytes are zero. Two floats plus one extra byte make the 9 bytes of the
  // partial_sample case.
  bytes.resize(bytes.size() + c.extra_bytes);
  auto mono = downmix_to_mono(bytes, c.channels);
  if (!c.error.empty()) {
    ASSERT_FALSE(mono);
    EXPECT_EQ(mono.error(), c.error);
  } else {
    ASSERT_TRUE(mono) << mono.error();
    EXPECT_EQ(*mono, c.expected);
  }
}

// Averages are compared exactly, so the three-channel value is computed with the same float
// operations instead of being written as 0.3. Zero channels and an overflowing frame size (half of
// size_t's range times 4 bytes) are errors even though neither case has a broken buffer. Twelve
// bytes are whole floats but only one and a half stereo frames.
INSTANTIATE_TEST_SUITE_P(
    Frames, DownmixTest,
    testing::Values(
        DownmixCase{"stereo_average", {0.5f, 0.25f, -1.0f, 1.0f, 1.0f, 1.0f}, 0, 2, {0.375f, 0.0f, 1.0f}, ""},
        DownmixCase{"mono_passes_through", {0.1f, -0.2f}, 0, 1, {0.1f, -0.2f}, ""},
        DownmixCase{"three_channels", {0.3f, 0.3f, 0.3f}, 0, 3, {(0.3f + 0.3f + 0.3f) / 3.0f}, ""},
        DownmixCase{"empty_buffer", {}, 0, 2, {}, ""},
        DownmixCase{"zero_channels", {0.5f}, 0, 0, {}, "audio stream reported zero channels"},
        DownmixCase{
            "frame_size_overflow", {}, 0, std::numeric_limits<size_t>::max() / 2, {}, "audio frame size overflow"},
        DownmixCase{"twelve_bytes_of_stereo",
                    {0.1f, 0.2f, 0.3f},
                    0,
                    2,
                    {},
                    "audio buffer has 12 bytes, not a multiple of the 8-byte frame size"},
        DownmixCase{"partial_sample",
                    {0.1f, 0.2f},
                    1,
                    2,
                    {},
                    "audio buffer has 9 bytes, not a multiple of the 8-byte frame size"}),
    [](const auto& info) { return info.param.name; });

struct Pcm16Case {
  float input;
  int16_t expected;
};

class Pcm16Test : public testing::TestWithParam<Pcm16Case> {};

TEST_P(Pcm16Test, ScalesClampsAndTruncates) {
  EXPECT_EQ(to_pcm16(GetParam().input), GetParam().expected) << GetParam().input;
}

// Positive input scales by 32767 and negative by 32768: 0.5 gives 16383.5, cut to 16383, while
// -0.5 gives exactly -16384. Cutting goes towards zero, so -1e-4, or -3.28, becomes -3. Values
// beyond ±1, infinity included, are clamped, and NaN becomes 0.
INSTANTIATE_TEST_SUITE_P(Samples, Pcm16Test,
                         testing::Values(Pcm16Case{1.0f, 32767}, Pcm16Case{-1.0f, -32768}, Pcm16Case{0.5f, 16383},
                                         Pcm16Case{-0.5f, -16384}, Pcm16Case{0.0f, 0}, Pcm16Case{2.0f, 32767},
                                         Pcm16Case{-7.5f, -32768},
                                         Pcm16Case{std::numeric_limits<float>::infinity(), 32767},
                                         Pcm16Case{std::numeric_limits<float>::quiet_NaN(), 0}, Pcm16Case{1e-6f, 0},
                                         Pcm16Case{-1e-4f, -3}));

// expected_counts has one entry per chunk, including a 0 for a chunk that yields no sample.
struct ChunkCase {
  std::string name;
  std::vector<size_t> chunk_sizes;
  std::vector<size_t> expected_counts;
};

class ResamplerChunkTest : public testing::TestWithParam<ChunkCase> {};

// Whatever the split, the output is every third sample of the continuous stream.
TEST_P(ResamplerChunkTest, CarriesThePhaseAcrossChunks) {
  const auto& c = GetParam();
  const size_t total = std::accumulate(c.chunk_sizes.begin(), c.chunk_sizes.end(), size_t{0});
  std::vector<float> stream(total);
  // Steps of 1/32767 make neighbouring output samples differ, so a skipped or repeated position
  // shows up in the comparison.
  for (size_t i = 0; i < total; ++i) stream[i] = static_cast<float>(i) / 32767.0f;

  // A single resampler takes all chunks, because the position carried between calls is what is
  // being tested.
  LinearResampler resampler;
  std::vector<size_t> counts;
  std::vector<int16_t> output;
  size_t offset = 0;
  for (size_t size : c.chunk_sizes) {
    // A new buffer per chunk, so the count belongs to that chunk alone.
    std::vector<uint8_t> pcm;
    resampler.process(std::span<const float>(stream).subspan(offset, size), pcm);
    offset += size;
    auto samples = samples_of(pcm);
    counts.push_back(samples.size());
    output.insert(output.end(), samples.begin(), samples.end());
  }
  EXPECT_EQ(counts, c.expected_counts);
  std::vector<int16_t> every_third;
  for (size_t i = 0; i < total; i += 3) every_third.push_back(to_pcm16(stream[i]));
  EXPECT_EQ(output, every_third);
}

// In the uneven case, 7 samples give 0, 3 and 6, leaving the next position at offset 2 of the 11.
// That chunk gives 2, 5 and 8 and ends exactly on a step, so the 13 start at 0. The last chunk has
// one sample while the next position is at offset 2, so it gives nothing.
INSTANTIATE_TEST_SUITE_P(Splits, ResamplerChunkTest,
                         testing::Values(ChunkCase{"three_packets_of_100", {100, 100, 100}, {34, 33, 33}},
                                         ChunkCase{"one_packet_of_480", {480}, {160}},
                                         ChunkCase{"single_samples", {1, 1, 1, 1}, {1, 0, 0, 1}},
                                         ChunkCase{"pairs", {2, 2, 2}, {1, 1, 0}},
                                         ChunkCase{"empty_chunk_between", {4, 0, 5}, {2, 0, 1}},
                                         ChunkCase{"uneven", {7, 11, 13, 480, 1}, {3, 3, 5, 160, 0}}),
                         [](const auto& info) { return info.param.name; });

TEST(ResamplerTest, InterpolatesAndHoldsTheLastSampleBeyondTheChunk) {
  // A step of 1.5 exercises the fractional path: positions 0, 1.5, 3 within four
  // samples, then 0.5 and 2.0 (the chunk's last sample stands in beyond its end).
  LinearResampler resampler(1.5);
  std::vector<float> first{0.0f, 0.25f, 0.5f, 0.75f};
  std::vector<uint8_t> pcm;
  resampler.process(first, pcm);
  EXPECT_EQ(samples_of(pcm), (std::vector<int16_t>{0, to_pcm16(0.375f), to_pcm16(0.75f)}));
  // After position 3 the next is 4.5, which is past the four samples; less the chunk's length, 0.5
  // is carried over.
  EXPECT_DOUBLE_EQ(resampler.position(), 0.5);

  pcm.clear();
  std::vector<float> second{-0.5f, 0.5f};
  resampler.process(second, pcm);
  // Position 0.5 lies midway between -0.5 and 0.5, giving 0. The next position, 2.0, equals the
  // chunk's length, so it is not output but becomes 0.0 of the following chunk.
  EXPECT_EQ(samples_of(pcm), (std::vector<int16_t>{to_pcm16(0.0f)}));
  EXPECT_DOUBLE_EQ(resampler.position(), 0.0);

  pcm.clear();
  std::vector<float> third{0.2f, 1.0f};
  // A new resampler, so that this part starts at position 0 whatever the steps above left behind.
  LinearResampler beyond(1.5);
  beyond.process(std::span<const float>(third).first(2), pcm);
  // Position 1.5 reads x[1] and x[min(2, 1)]: the last sample.
  EXPECT_EQ(samples_of(pcm), (std::vector<int16_t>{to_pcm16(0.2f), 32767}));
}

// The packet's values are its data pointer, its frame count and its silent flag, in that order.
struct PacketCase {
  std::string name;
  audio::Packet packet;
  size_t expected_samples;
  std::string error;
};

class PacketTest : public testing::TestWithParam<PacketCase> {};

TEST_P(PacketTest, TurnsAPacketIntoMonoOrFails) {
  const auto& c = GetParam();
  auto mono = packet_to_mono(c.packet, 2);
  if (!c.error.empty()) {
    ASSERT_FALSE(mono);
    EXPECT_EQ(mono.error(), c.error);
    return;
  }
  ASSERT_TRUE(mono) << mono.error();
  EXPECT_EQ(mono->size(), c.expected_samples);
  // The readable data is all zeros and silence must be filled with zeros, so one check fits every
  // successful case.
  for (float v : *mono) EXPECT_EQ(v, 0.0f);
}

// Eight floats are the four stereo frames of the data case. The array sits at namespace scope
// because the cases keep a pointer to it.
const float kZeros[8] = {};

// A null pointer is an error only when there are frames to read and the packet is not marked
// silent. In the overflow case the frame count times 2 channels still fits, but times 4 bytes it
// does not; this has to be noticed before the data is read, since the pointer covers only eight
// floats.
INSTANTIATE_TEST_SUITE_P(Packets, PacketTest,
                         testing::Values(PacketCase{"no_frames", {nullptr, 0, false}, 0, ""},
                                         PacketCase{"silent_is_not_read", {nullptr, 480, true}, 480, ""},
                                         PacketCase{"data", {kZeros, 4, false}, 4, ""},
                                         PacketCase{"null_non_silent",
                                                    {nullptr, 4, false},
                                                    0,
                                                    "the sound server returned a null non-silent buffer"},
                                         PacketCase{"size_overflow",
                                                    {kZeros, std::numeric_limits<uint64_t>::max() / 4, false},
                                                    0,
                                                    "loopback packet size overflow"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::system_audio
