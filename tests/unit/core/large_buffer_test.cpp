#include "src/core/large_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vorn {
namespace {

// A text of `size` characters that differ from their neighbours, so a piece copied to
// the wrong place or lost in a move shows.
std::string pattern(std::size_t size, std::size_t seed = 0) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return text;
}

// The text is gathered in pieces of each size, across the move from the allocator's room
// into a mapping of its own and across the mapping's growth.
TEST(GrowingText, KeepsEveryCharacterAcrossItsGrowth) {
  const std::size_t large = kLargeBuffer;
  for (std::size_t piece : {std::size_t(1), std::size_t(4093), std::size_t(1) << 20, large - 1, large + 3}) {
    std::string expected;
    GrowingText text;
    std::size_t seed = 0;
    while (expected.size() < 3 * large) {
      std::string next = pattern(piece, seed++);
      if (piece % 2 == 0) {
        std::copy(next.begin(), next.end(), text.room(next.size()));
        text.grow(next.size());
      } else {
        text.append(next.data(), next.size());
      }
      expected += next;
    }
    ASSERT_EQ(text.size(), expected.size()) << "pieces of " << piece;
    EXPECT_TRUE(text.view() == expected) << "pieces of " << piece;
  }
}

TEST(GrowingText, MovesAndTruncatesWithoutLosingWhatItHolds) {
  GrowingText large(pattern(kLargeBuffer + 5));
  GrowingText small(pattern(10));
  GrowingText moved(std::move(large));
  EXPECT_TRUE(large.empty());
  small = std::move(moved);  // the small one's room is given back, the mapping taken over
  EXPECT_TRUE(small.view() == pattern(kLargeBuffer + 5));
  small.truncate(3);
  EXPECT_EQ(small.view(), pattern(3));
  small.truncate(10);  // never longer than held
  EXPECT_EQ(small.size(), 3u);
  small.append("xyz", 3);
  EXPECT_EQ(small.view(), pattern(3) + "xyz");
}

TEST(LargeBytes, IsZeroedAndOfTheSizeAsked) {
  for (std::size_t size : {std::size_t(0), std::size_t(17), kLargeBuffer + 1}) {
    auto bytes = large_bytes(size);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace vorn
