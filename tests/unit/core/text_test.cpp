/*
 * Pins the text helpers to known values and to each other: Base64, SHA-256, random bytes, percent
 * coding and UTF-8. Where a function has an inverse or a second route to the same answer, the
 * tests compare the two instead of listing more constants.
 */
#include <gtest/gtest.h>

#include "src/core/text.h"

namespace vorn {
namespace {

TEST(Text, Base64) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_decode("Zm8="), (std::vector<uint8_t>{'f', 'o'}));
  // Padding may be left out when decoding.
  EXPECT_EQ(base64_decode("Zm8"), (std::vector<uint8_t>{'f', 'o'}));
  // A foreign character, a lone character that carries only 6 bits, the same after a full group,
  // padding in the middle, white space, a line break and a byte outside ASCII.
  for (std::string_view bad : {"Zm8*", "Z", "Zm9vY", "Zm=8", "Zm 8", "Zm9v\nYmFy", "Zm9v\x80mFy"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  // Every length decodes back to its bytes, each byte value in each position of a group.
  for (std::size_t length = 0; length < 70; ++length) {
    std::vector<uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 97 + length * 13);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << length;
  }
  std::vector<uint8_t> all(256 * 3);
  // i / 3 is the group and runs from 0 to 255; each position in the group adds another 85. Group
  // 200 holds 200, 29 and 114 after wrapping at 256, so every position passes through all 256
  // values.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i / 3 + i % 3 * 85);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Text, Sha256PieceByPieceMatchesWhole) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

TEST(Text, RandomBytesDiffer) {
  EXPECT_EQ(random_hex(16).size(), 32u);
  // Two equal draws of 16 bytes would be a chance of 1 in 2^128.
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

TEST(Text, PercentCoding) {
  EXPECT_EQ(percent_decode("a%20b%2Fc+d"), "a b/c+d");
  // The flag turns a plus into a space; without it, as above, the plus stays.
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_FALSE(percent_decode("a%2"));
  EXPECT_FALSE(percent_decode("%zz"));
  EXPECT_EQ(percent_encode("a b/é"), "a%20b%2F%C3%A9");
}

TEST(Text, Utf8) {
  EXPECT_EQ(utf8_length("caf\xC3\xA9"), 4u);
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // The two bytes of a sequence cut short at the end become one replacement character, not one
  // each.
  EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
}

TEST(Text, OneDecoderForStrictAndLenientReaders) {
  struct Case {
    std::string_view bytes;
    char32_t value;
    std::size_t length;
    bool valid;
  };
  // A sequence with the right shape but a forbidden value keeps its decoded value and full length.
  // One with a broken shape gives its first byte and length 1, so a reader can go on at the next
  // byte.
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xC0\xAF", 0x2F, 2, false},              // overlong: well-formed, not a scalar in shortest form
      {"\xED\xA0\x80", 0xD800, 3, false},        // a surrogate
      {"\xF4\x90\x80\x80", 0x110000, 4, false},  // beyond U+10FFFF
      {"\xE2\x82", 0xE2, 1, false},              // cut short
      {"\xE2\x41\x41", 0xE2, 1, false},          // no continuation byte
      {"\x80", 0x80, 1, false},                  // a lone continuation byte
      {"\xFF", 0xFF, 1, false},
  };
  for (const auto& c : cases) {
    const Utf8Sequence got = decode_utf8(c.bytes, 0);
    EXPECT_EQ(got.value, c.value) << c.bytes;
    EXPECT_EQ(got.length, c.length) << c.bytes;
    EXPECT_EQ(got.valid, c.valid) << c.bytes;
    std::size_t length = 0;
    // The lenient reader gives the same value and length, and the validator the same verdict, as
    // the decoder above.
    EXPECT_EQ(decode_utf8_at(c.bytes, 0, length), c.value);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
  }
}

}  // namespace
}  // namespace vorn
