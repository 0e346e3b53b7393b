/*
 * Turns a GLib error into message text, copying the message into a string before freeing the error
 * that owns it.
 */
#include "src/host/gtk/gerror.h"

#include <fmt/format.h>

namespace vorn::host::gtk {

std::string take_gerror_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::string take_gerror(std::string_view what, GError* error) {
  return fmt::format("{}: {}", what, take_gerror_message(error));
}

}  // namespace vorn::host::gtk
