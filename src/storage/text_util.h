#pragma once
// UTF-8 text helpers of the store: Unicode white space, character counts and cuts.
// Text that is not valid UTF-8 is handled byte by byte (an invalid byte is one character
// and never white space).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::storage {

// Unicode White_Space (the set a title or a segment text is trimmed of).
bool is_unicode_whitespace(char32_t c);

// The text without white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_at_character_boundary(std::string_view text, std::size_t max_bytes);

// Decodes the character at `i`; `length` gets its byte length (1 for an invalid byte).
char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& length);

}  // namespace vorn::storage
