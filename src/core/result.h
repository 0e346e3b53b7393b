#pragma once
// The one expected type of the program: a value or why there is none.
//
// Expected is std::expected and [[nodiscard]]: dropping one unread is a warning (an error
// under -Werror). A caller that means to go on whatever happened says so with `(void)` and a
// comment why. Result is the common case, whose error is the user-facing message text,
// worded exactly as the page or the log shows it; a module whose callers must tell failures
// apart before they word them names its own error type and an alias of Expected.
#include <expected>
#include <string>
#include <utility>

namespace vorn {

template <typename T, typename E = std::string>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  Expected() = default;
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}

  // Compared as expected values (std::expected's own operator would also offer comparing
  // this against an Expected as if it were the value).
  friend bool operator==(const Expected& a, const Expected& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

template <typename T>
using Result = Expected<T>;

// Result of an operation with nothing to return.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// Success value for a Status.
inline Status ok() { return {}; }

}  // namespace vorn
