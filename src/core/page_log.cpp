#include "src/core/page_log.h"

#include <fmt/format.h>

#include <cstdint>

namespace vorn {

namespace {

// How many of the message's first bytes fit in `limit` without cutting a character's bytes (a
// UTF-8 continuation byte is 10xxxxxx).
std::size_t cut_at(std::string_view message, std::size_t limit) {
  if (message.size() <= limit) return message.size();
  std::size_t at = limit;
  while (at > 0 && (static_cast<uint8_t>(message[at]) & 0xc0) == 0x80) --at;
  return at;
}

uint8_t byte_at(std::string_view text, std::size_t i) { return static_cast<uint8_t>(text[i]); }

}  // namespace

std::string page_log_line(std::string_view window, std::string_view level, std::string_view message) {
  std::size_t kept = cut_at(message, kPageMessageLimit);
  std::string line = fmt::format("page {} {}: ", window, level);
  for (std::size_t i = 0; i < kept; ++i) {
    uint8_t byte = byte_at(message, i);
    // U+0085, U+2028 and U+2029 end a line for some readers of logs.
    if (byte == 0xc2 && i + 1 < kept && byte_at(message, i + 1) == 0x85) {
      line += "\\u0085";
      ++i;
      continue;
    }
    if (byte == 0xe2 && i + 2 < kept && byte_at(message, i + 1) == 0x80 &&
        (byte_at(message, i + 2) == 0xa8 || byte_at(message, i + 2) == 0xa9)) {
      line += byte_at(message, i + 2) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (byte) {
      case '\\':
        line += "\\\\";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f)
          line += fmt::format("\\x{:02x}", byte);
        else
          line += static_cast<char>(byte);
    }
  }
  if (kept < message.size()) line += fmt::format(" [cut: {} bytes]", message.size() - kept);
  return line;
}

}  // namespace vorn
