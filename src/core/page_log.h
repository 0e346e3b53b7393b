#pragma once
// A page's message as a line of the program's log (src/core/log.h).
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// The most of a page's message the log keeps, in bytes.
inline constexpr std::size_t kPageMessageLimit = 2000;

// A page's message as one line of the log: "page {window} {level}: {message}". The message's
// control characters, its backslashes and the Unicode line and paragraph separators are written as
// escapes (\n, \\, \x1b, \u2028), so that what a page says stays on the line the program began
// and cannot pass for a line of the program's own; past kPageMessageLimit bytes it is cut at a
// character's start and ends with " [cut: N bytes]".
std::string page_log_line(std::string_view window, std::string_view level, std::string_view message);

}  // namespace vorn
