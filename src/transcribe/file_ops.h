#pragma once
// Internal to src/transcribe: bytes as the string the store's writes take.
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::transcribe::detail {

// The bytes as a string view (no copy).
inline std::string_view text_of(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace vorn::transcribe::detail
