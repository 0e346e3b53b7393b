#pragma once
// Wildcard patterns of window labels, web-view labels and opener addresses.
#include <string_view>

namespace vorn {

// True when `pattern` matches the whole of `text`: "*" stands for any run of characters
// ("/" included, possibly empty), "?" for exactly one byte; every other byte stands for
// itself, case included. Runs in O(|pattern| * |text|) at worst, without recursion.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace vorn
