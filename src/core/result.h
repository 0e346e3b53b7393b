#pragma once
// The one result type of the program: a value or the user-facing message text.
// Messages are worded exactly as the page or the log shows them.
//
// Result is std::expected with the message as its error, and [[nodiscard]]: dropping one
// unread is a warning (an error under -Werror). A caller that means to go on whatever
// happened says so with `(void)` and a comment why.
#include <expected>
#include <string>
#include <utility>

namespace vorn {

template <typename T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using Base = std::expected<T, std::string>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Compared as expected values (std::expected's own operator would also offer comparing
  // this against a Result as if it were the value).
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// Result of an operation with nothing to return.
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// Success value for a Status.
inline Status ok() { return {}; }

}  // namespace vorn
