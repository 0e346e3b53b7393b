#pragma once
// The one translator of GLib's GError into our message text.
#include <string>
#include <string_view>

#include <glib.h>

namespace vorn::host::gtk {

// "<what>: <the error's message>", and frees the error. A null error (a failure GLib did
// not describe) gives "<what>: unknown error".
std::string take_gerror(std::string_view what, GError* error);
// The error's message alone ("unknown error" for a null one), and frees the error.
std::string take_gerror_message(GError* error);

}  // namespace vorn::host::gtk
