#pragma once
// The one translator of operating-system error numbers into message text.
#include <exception>
#include <string>
#include <system_error>

namespace vorn {

// "No such file or directory (os error 2)": the system's text for `err` and its number,
// the form every "{}" of a file operation's message holds.
std::string errno_message(int err);

// The same for an error code of std::filesystem or Asio (system category: errno_message).
std::string error_message(const std::error_code& code);

// The text of an exception that escaped where none was expected: its what(), or
// "unknown exception".
std::string exception_text(const std::exception_ptr& error);

}  // namespace vorn
