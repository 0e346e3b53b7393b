#include <gtest/gtest.h>

#include "src/core/text.h"

namespace vorn {
namespace {

using namespace std::chrono;

TEST(Text, Rfc3339RoundTripsAndHonoursOffsets) {
  auto t = parse_rfc3339("2024-05-01T10:30:00.123Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(rfc3339_utc_millis(*t), "2024-05-01T10:30:00.123Z");
  EXPECT_EQ(rfc3339_utc(*t), "2024-05-01T10:30:00Z");
  EXPECT_EQ(parse_rfc3339("2024-05-01T12:30:00+02:00"), parse_rfc3339("2024-05-01T10:30:00Z"));
  EXPECT_EQ(parse_rfc3339("2024-05-01T08:00:00-02:30"), parse_rfc3339("2024-05-01T10:30:00Z"));
  EXPECT_EQ(unix_seconds(*parse_rfc3339("1970-01-01T00:01:40Z")), 100);
  EXPECT_EQ(from_unix_seconds(100), *parse_rfc3339("1970-01-01T00:01:40Z"));
  for (const char* bad : {"2024-05-01", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2024-05-01T10:30:00",
                          "2024-05-01T10:30:00.Z", "2024-05-01T10:30:00Zx", "2024-05-01T24:00:00Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(Text, Base64) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_decode("Zm8="), (std::vector<uint8_t>{'f', 'o'}));
  EXPECT_EQ(base64_decode("Zm8"), (std::vector<uint8_t>{'f', 'o'}));
  for (std::string_view bad : {"Zm8*", "Z", "Zm9vY", "Zm=8", "Zm 8", "Zm9v\nYmFy", "Zm9v\x80mFy"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  // Every length decodes back to its bytes, each byte value in each position of a group.
  for (std::size_t length = 0; length < 70; ++length) {
    std::vector<uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 97 + length * 13);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << length;
  }
  std::vector<uint8_t> all(256 * 3);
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
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

TEST(Text, PercentCoding) {
  EXPECT_EQ(percent_decode("a%20b%2Fc+d"), "a b/c+d");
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
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vorn
