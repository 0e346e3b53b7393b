#include "src/core/error.h"

#include <cstring>

#include <fmt/format.h>

#include <boost/asio/multiple_exceptions.hpp>

namespace vorn {

std::string errno_message(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

std::string error_message(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return errno_message(code.value());
  }
  return code.message();
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::asio::multiple_exceptions& e) {
    // Both sides of a parallel wait failed (a stop cancels the two waits of a companion run
    // at once): the first one says what happened.
    if (e.first_exception()) return exception_text(e.first_exception());
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vorn
