#pragma once
// The one result type of the program: a value or the user-facing message text.
// Messages are worded exactly as the page or the log shows them.
#include <expected>
#include <string>

namespace vorn {

template <typename T>
using Result = std::expected<T, std::string>;

// Result of an operation with nothing to return.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// Success value for a Status.
inline Status ok() { return {}; }

}  // namespace vorn
