#pragma once
// Ownership of GLib's references in the GTK host: one reference held by an Owned<T> is
// dropped when it goes, by the release its kind needs, so that no path out of a function
// leaks or drops a reference twice. And the one way a buffer of ours is handed to GLib
// without a copy.
//
//   Owned<GFile> file(g_file_new_for_path(path));         // a reference of ours
//   Owned<gchar> uri(g_file_get_uri(file.get()));         // memory of g_malloc
//   webkit_..._set(view, file.get());                     // GLib takes its own reference
//
// A pointer that GLib lends (a "transfer none" result) is never put in an Owned.
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <glib-object.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vorn::host::gtk {

// How a reference of each kind is dropped: GObjects (the default) by g_object_unref, the
// other kinds by their own release.
template <typename T>
struct Release {
  void operator()(T* object) const { g_object_unref(object); }
};

#define VORN_GLIB_RELEASE(Type, release)                   \
  template <>                                              \
  struct Release<Type> {                                   \
    void operator()(Type* value) const { release(value); } \
  }

VORN_GLIB_RELEASE(gchar, g_free);
VORN_GLIB_RELEASE(GBytes, g_bytes_unref);
VORN_GLIB_RELEASE(GVariant, g_variant_unref);
VORN_GLIB_RELEASE(GUri, g_uri_unref);
VORN_GLIB_RELEASE(GMainLoop, g_main_loop_unref);
VORN_GLIB_RELEASE(GList, g_list_free);  // the list alone: its items are lent
VORN_GLIB_RELEASE(SoupMessageHeaders, soup_message_headers_unref);
VORN_GLIB_RELEASE(WebKitUserScript, webkit_user_script_unref);
VORN_GLIB_RELEASE(WebKitUserStyleSheet, webkit_user_style_sheet_unref);
VORN_GLIB_RELEASE(WebKitFeatureList, webkit_feature_list_unref);
VORN_GLIB_RELEASE(WebKitScriptDialog, webkit_script_dialog_unref);

// A widget of ours (its floating reference sunk) is destroyed, then its reference dropped.
template <>
struct Release<GtkWidget> {
  void operator()(GtkWidget* widget) const {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
  }
};

#undef VORN_GLIB_RELEASE

template <typename T>
using Owned = std::unique_ptr<T, Release<T>>;

// Whether the bytes of a std::string include its closing NUL (what a GVariant string's data
// needs).
enum class Nul { kLeftOut, kIncluded };

// Moves `buffer` (a std::string or a byte vector) to where GLib frees it with the last
// reference to the bytes: no copy of what may be megabytes.
template <typename Buffer>
Owned<GBytes> owned_bytes(Buffer buffer, Nul nul = Nul::kLeftOut) {
  static_assert(std::is_same_v<Buffer, std::string> || std::is_same_v<typename Buffer::value_type, uint8_t>);
  const bool with_nul = std::is_same_v<Buffer, std::string> && nul == Nul::kIncluded;
  auto* held = new Buffer(std::move(buffer));
  return Owned<GBytes>(g_bytes_new_with_free_func(
      held->data(), held->size() + (with_nul ? 1 : 0), [](gpointer p) { delete static_cast<Buffer*>(p); }, held));
}

}  // namespace vorn::host::gtk
