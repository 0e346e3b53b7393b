#pragma once
// Small text helpers shared by the modules: times, base64, hashes, random bytes, URLs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/result.h"

namespace vorn {

// ---- Times ----
// "2024-05-01T10:30:00Z" (UTC, whole seconds) and with milliseconds "2024-05-01T10:30:00.123Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string rfc3339_utc_millis(std::chrono::system_clock::time_point t);
// Reads an RFC 3339 date-time ("T" or "t" or " " between, fraction optional, "Z"/"z" or
// +hh:mm/-hh:mm); nullopt when the text is not one.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
int64_t unix_seconds(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point from_unix_seconds(int64_t seconds);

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
// Number of Unicode scalar values of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorn
