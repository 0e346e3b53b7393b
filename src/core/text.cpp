/*
 * Converts bytes to and from base64, hex and percent-encoding, computes SHA-256, draws random
 * bytes and walks UTF-8. The base64 and percent decoders report bad input through Result, whereas
 * a digest that cannot be set up throws and missing randomness ends the process. The Unicode half
 * rests on decode_utf8: validation uses its verdict, while trimming, splitting and cutting take
 * only its value and length and so accept malformed text as well. Functions that return a
 * string_view point into the caller's text, which must outlive the result.
 */
#include "src/core/text.h"

#include <openssl/evp.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "src/core/large_buffer.h"

namespace vorn {

// ---- Base64 ----

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap around for fewer than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left. The single byte 0x41 gives v = 0x410000, whose top two groups of
  // six bits are both 16, so the output is "QQ==".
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
  // Derived from kAlphabet, so the encoder and the decoder cannot drift apart.
  for (uint8_t i = 0; i < 64; ++i) values[static_cast<uint8_t>(kAlphabet[i])] = i;
  return values;
}();

}  // namespace

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character carries only six bits, less than a byte, so no encoder produces that
  // length. The test counts characters after the padding is gone.
  if (text.size() % 4 == 1) return fail("invalid base64");
  // Sized once and filled four characters at a time: a recording's worth of text decodes
  // at memory speed.
  std::vector<uint8_t> out = large_bytes(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* write = out.data();
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint32_t a = kBase64Values[in[i]], b = kBase64Values[in[i + 1]], c = kBase64Values[in[i + 2]],
             d = kBase64Values[in[i + 3]];
    // Real values are 0 to 63 and never have bit 64 set, so a single test of the combined bits
    // catches a bad character in any of the four places.
    if ((a | b | c | d) & 64) return fail("invalid base64");
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    write[0] = static_cast<uint8_t>(v >> 16);
    write[1] = static_cast<uint8_t>(v >> 8);
    write[2] = static_cast<uint8_t>(v);
    write += 3;
  }
  // Two or three characters left: one or two bytes.
  if (i < text.size()) {
    // Missing characters count as zero bits, which puts the real ones in the same positions as in
    // a full group. "QQ" gives 16 and 16, and the top byte of v is 65, the letter A.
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
  // With this check passed, the other methods can use ctx_ without testing it.
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

void Sha256::update(std::span<const uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// The buffer has room for OpenSSL's largest digest and is then cut to the length reported, 32
// bytes for SHA-256. Finalising uses up the context, so no update or second finish may follow.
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

// The kernel's generator rather than the TLS library's: a temporary file name made at start
// would otherwise bring up the library's generator and its providers (code and tables that
// stay resident) long before, or without, any secure connection.
std::vector<uint8_t> random_bytes(std::size_t n) {
  std::vector<uint8_t> out(n);
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is already filled. For n = 0 it is never entered.
  while (filled < n) {
    ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // Without randomness no token or name can be made safely.
    if (got <= 0) std::abort();
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::string random_hex(std::size_t n) { return hex_lower(random_bytes(n)); }

// ---- URLs ----

Result<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  // Gives -1 for anything that is not a hex digit, so that 0 stays a proper result.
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
      // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, "%4" fails.
      if (i + 2 >= text.size()) return fail("invalid percent-encoding");
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return fail("invalid percent-encoding");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      // Only a literal '+' can turn into a space; "%2B" took the branch above and stays a plus
      // sign.
      out += plus_as_space && c == '+' ? ' ' : c;
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Spelled out as ASCII ranges rather than isalnum, whose answer depends on the locale. Bytes
    // of multi-byte characters fall outside and are escaped one by one: é becomes "%C3%A9".
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain)
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

// ---- Unicode ----

Utf8Sequence decode_utf8(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  const std::size_t len = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
  if (len == 1) return {b, 1, true};
  if (len == 0 || i + len > text.size()) return {b, 1, false};
  // The mask drops the length marker: 0x1f for two bytes, 0x0f for three, 0x07 for four.
  char32_t c = b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return {b, 1, false};
    c = (c << 6) | (byte(i + k) & 0x3f);
  }
  // Indexed by length: the smallest value that needs that many bytes. Anything lower is an
  // overlong form.
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  const bool scalar = c >= kShortest[len] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
  return {c, len, scalar};
}

char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& length) {
  const Utf8Sequence sequence = decode_utf8(text, i);
  length = sequence.length;
  return sequence.value;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence sequence = decode_utf8(text, i);
    if (!sequence.valid) return false;
    i += sequence.length;
  }
  return true;
}

// Counts the bytes that are not continuation bytes, since each character of valid text has exactly
// one: "é" is two bytes and counts once.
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
    if (len && i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    // Measures how far a broken sequence could still have become a character, by padding the
    // prefix with 0x80 and validating it. A cut-off E2 82 passes as E2 82 80, so both bytes share
    // one U+FFFD. In ED A0 80 the second byte already makes a surrogate, so ED is replaced alone
    // and the other two bytes follow separately.
    std::size_t skip = 1;
    while (len > 1 && skip < len && i + skip < bytes.size() &&
           (static_cast<unsigned char>(bytes[i + skip]) & 0xC0) == 0x80 &&
           is_valid_utf8(std::string(bytes.substr(i, skip + 1)) + std::string(len - skip - 1, '\x80')))
      ++skip;
    out += "\xEF\xBF\xBD";
    i += skip;
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

namespace {

// Calls `piece(start, end)` for each maximal run of characters that are not white space.
template <typename F>
void for_each_word(std::string_view text, F piece) {
  // npos means that no word is open. A word still open at the end of the text has no space to
  // close it and is reported after the loop.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    bool space = is_unicode_whitespace(decode_utf8_at(text, i, len));
    if (space && start != std::string_view::npos) {
      piece(start, i);
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) piece(start, text.size());
}

}  // namespace

// Keeps the start of the first word and the end of the last, so inner white space survives: " a b
// " gives 1 and 4, hence "a b". Text of nothing but white space gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t first = std::string_view::npos;
  std::size_t last = 0;
  for_each_word(text, [&](std::size_t start, std::size_t end) {
    if (first == std::string_view::npos) first = start;
    last = end;
  });
  if (first == std::string_view::npos) return text.substr(0, 0);
  return text.substr(first, last - first);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  for_each_word(text, [&](std::size_t start, std::size_t end) { pieces.push_back(text.substr(start, end - start)); });
  return pieces;
}

std::string_view cut_at_character_boundary(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    decode_utf8_at(text, i, len);
    // A character that would cross the limit is left out whole: "aé" cut at 2 bytes is "a",
    // because é would end at byte 3.
    if (i + len > max_bytes) break;
    i += len;
    end = i;
  }
  return text.substr(0, end);
}

}  // namespace vorn
