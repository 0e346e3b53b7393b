/*
 * Reads UTF-8 one character at a time and builds trimming, splitting and cutting on that one
 * decoder. Trimming and splitting share a walk that reports the byte ranges of words; cutting adds
 * up character lengths until the limit. The views returned point into the caller's text, which
 * must outlive them.
 */
#include "src/storage/text_util.h"

namespace vorn::storage {

char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& length) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  std::size_t len = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
  // The index must lie inside the text. The length is at least 1 on every path, so the loops that
  // step by it always move on.
  if (len <= 1 || i + len > text.size()) {
    length = 1;
    return b;
  }
  // The mask keeps the lead byte's payload bits. For E2 80 83 the length is 3 and the mask 0x0f,
  // giving 2, then 0x80, then 0x2003, which counts as white space.
  char32_t c = b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) {
      length = 1;
      return b;
    }
    c = (c << 6) | (byte(i + k) & 0x3f);
  }
  length = len;
  return c;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

namespace {

// Calls `piece(start, end)` for each maximal run of characters that are not white space.
template <typename F>
void for_each_word(std::string_view text, F piece) {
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

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t first = std::string_view::npos;
  std::size_t last = 0;
  for_each_word(text, [&](std::size_t start, std::size_t end) {
    if (first == std::string_view::npos) first = start;
    last = end;
  });
  // With no word found, first is still npos, and substr would throw on it.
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
    // With "aé" and a limit of 2, "a" ends at 1 and "é" would end at 3, so the result is "a".
    if (i + len > max_bytes) break;
    i += len;
    end = i;
  }
  return text.substr(0, end);
}

}  // namespace vorn::storage
