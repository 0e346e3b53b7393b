#pragma once
// Small text helpers shared by the modules: base64, hashes, random bytes, URLs, Unicode.
// (Times as text: src/core/time.h.)
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/result.h"

namespace vorn {

// ---- Base64 (standard alphabet, padded) ----
std::string base64_encode(std::span<const uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Accepts padded or unpadded standard base64; fails with "invalid base64".
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

// ---- Hashes and randomness (OpenSSL) ----
std::string sha256_hex(std::string_view bytes);  // lower-case hex
std::vector<uint8_t> sha256(std::string_view bytes);
// Incremental SHA-256 for data that arrives piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update(std::span<const uint8_t> bytes);
  std::vector<uint8_t> finish();  // once
  std::string finish_hex();       // once

 private:
  void* ctx_;  // EVP_MD_CTX
};
std::string hex_lower(std::span<const uint8_t> bytes);
// Cryptographically strong random bytes (aborts the process only if the system RNG fails).
std::vector<uint8_t> random_bytes(std::size_t n);
// n random bytes as 2n lower-case hex characters.
std::string random_hex(std::size_t n);

// ---- URLs ----
// %XX decoding; "+" stays "+" unless `plus_as_space`. Fails with "invalid percent-encoding".
Result<std::string> percent_decode(std::string_view text, bool plus_as_space = false);
// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~
std::string percent_encode(std::string_view text);

// ---- Unicode ----
// The one UTF-8 decoder. At byte `i` (< text.size()): when the lead byte announces 2 to 4
// bytes and they are all there as continuation bytes, `length` is that count and `value`
// their bits; otherwise `length` is 1 and `value` the byte itself. `valid` says whether
// it is a Unicode scalar value in its shortest form (ASCII always is).
struct Utf8Sequence {
  char32_t value = 0;
  std::size_t length = 1;
  bool valid = false;
};
Utf8Sequence decode_utf8(std::string_view text, std::size_t i);
// decode_utf8's value and length, for text handled byte by byte where it is not valid:
// an invalid byte is one character.
char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& length);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space (the set a title or a segment text is trimmed of).
bool is_unicode_whitespace(char32_t c);
// The text without white space at either end (decoded with decode_utf8_at).
std::string_view trim_unicode_whitespace(std::string_view text);
// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_at_character_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace vorn
