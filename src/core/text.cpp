#include "src/core/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

#include <date/date.h>
#include <fmt/format.h>

#include "src/core/json_lexer.h"

namespace vorn {

namespace chr = std::chrono;

// ---- Times ----

std::string rfc3339_utc(chr::system_clock::time_point t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<chr::seconds>(t));
}

std::string rfc3339_utc_millis(chr::system_clock::time_point t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<chr::milliseconds>(t));
}

namespace {

bool take_digits(std::string_view& s, std::size_t n, int& out) {
  if (s.size() < n) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

bool take_char(std::string_view& s, std::string_view allowed) {
  if (s.empty() || allowed.find(s[0]) == std::string_view::npos) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<chr::system_clock::time_point> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!take_digits(s, 4, y) || !take_char(s, "-") || !take_digits(s, 2, mo) || !take_char(s, "-") ||
      !take_digits(s, 2, d) || !take_char(s, "Tt ") || !take_digits(s, 2, h) || !take_char(s, ":") ||
      !take_digits(s, 2, mi) || !take_char(s, ":") || !take_digits(s, 2, sec)) {
    return std::nullopt;
  }
  auto ymd = date::year(y) / date::month(static_cast<unsigned>(mo)) / date::day(static_cast<unsigned>(d));
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  chr::nanoseconds fraction{0};
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    std::size_t n = 0;
    int64_t value = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      if (n < 9) value = value * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t k = n; k < 9; ++k) value *= 10;
    fraction = chr::nanoseconds(value);
    s.remove_prefix(n);
  }
  chr::minutes offset{0};
  if (take_char(s, "Zz")) {
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh, om;
    if (!take_digits(s, 2, oh) || !take_char(s, ":") || !take_digits(s, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = chr::minutes(sign * (oh * 60 + om));
  } else {
    return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  auto local = date::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(sec);
  return chr::time_point_cast<chr::system_clock::duration>(local - offset + fraction);
}

int64_t unix_seconds(chr::system_clock::time_point t) {
  return chr::duration_cast<chr::seconds>(t.time_since_epoch()).count();
}

chr::system_clock::time_point from_unix_seconds(int64_t seconds) {
  return chr::system_clock::time_point(chr::seconds(seconds));
}

// ---- Base64 ----

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

namespace {

// The value of each base64 character, 64 for any other byte.
constexpr std::array<uint8_t, 256> kBase64Values = [] {
  std::array<uint8_t, 256> values{};
  values.fill(64);
  for (uint8_t i = 0; i < 64; ++i) values[static_cast<uint8_t>(kAlphabet[i])] = i;
  return values;
}();

}  // namespace

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return fail("invalid base64");
  // Sized once and filled four characters at a time: a recording's worth of text decodes
  // at memory speed.
  std::vector<uint8_t> out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* write = out.data();
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint32_t a = kBase64Values[in[i]], b = kBase64Values[in[i + 1]], c = kBase64Values[in[i + 2]],
             d = kBase64Values[in[i + 3]];
    if ((a | b | c | d) & 64) return fail("invalid base64");
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    write[0] = static_cast<uint8_t>(v >> 16);
    write[1] = static_cast<uint8_t>(v >> 8);
    write[2] = static_cast<uint8_t>(v);
    write += 3;
  }
  // Two or three characters left: one or two bytes.
  if (i < text.size()) {
    uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      uint32_t value = i + j < text.size() ? kBase64Values[in[i + j]] : 0;
      if (value & 64) return fail("invalid base64");
      v = v << 6 | value;
    }
    *write++ = static_cast<uint8_t>(v >> 16);
    if (text.size() - i == 3) *write++ = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

// ---- Hashes and randomness ----

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()); }

void Sha256::update(std::span<const uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::vector<uint8_t> Sha256::finish() {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
  out.resize(n);
  return out;
}

std::string Sha256::finish_hex() { return hex_lower(finish()); }

std::vector<uint8_t> sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::vector<uint8_t> random_bytes(std::size_t n) {
  std::vector<uint8_t> out(n);
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    // Without randomness no token or name can be made safely.
    std::abort();
  }
  return out;
}

std::string random_hex(std::size_t n) { return hex_lower(random_bytes(n)); }

// ---- URLs ----

Result<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return fail("invalid percent-encoding");
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return fail("invalid percent-encoding");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += plus_as_space && c == '+' ? ' ' : c;
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) out += c;
    else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// ---- Unicode ----

bool is_valid_utf8(std::string_view text) { return json::lexer::valid_utf8(text); }

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The longest valid prefix decides; each maximal invalid part becomes one U+FFFD.
    if (len && i + len <= bytes.size() && json::lexer::valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    std::size_t skip = 1;
    while (len > 1 && skip < len && i + skip < bytes.size() &&
           (static_cast<unsigned char>(bytes[i + skip]) & 0xC0) == 0x80 &&
           json::lexer::valid_utf8(std::string(bytes.substr(i, skip + 1)) + std::string(len - skip - 1, '\x80')))
      ++skip;
    out += "\xEF\xBF\xBD";
    i += skip;
  }
  return out;
}

}  // namespace vorn
