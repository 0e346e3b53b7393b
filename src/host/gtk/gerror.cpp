#include "src/host/gtk/gerror.h"

#include <fmt/format.h>

namespace vorn::host::gtk {

std::string take_gerror(std::string_view what, GError* error) {
  std::string text = fmt::format("{}: {}", what, error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

}  // namespace vorn::host::gtk
