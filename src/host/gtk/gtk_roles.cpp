// The predefined menu items, which the host performs itself.
#include "config/app_context.h"
#include "src/host/app.h"
#include "src/host/gtk/glib_owned.h"
#include "src/host/gtk/gtk_icons.h"
#include "src/host/gtk/gtk_platform_impl.h"
#include "src/host/gtk/gtk_window.h"

namespace vorn::host::gtk {

namespace {

// The logo drawn this many pixels wide; the box shows a picture at its own size.
constexpr int kAboutLogoWidth = 128;

// The program's logo, or none when its bytes do not decode.
Owned<GdkPixbuf> about_logo() {
  std::span<const unsigned char> png = about_logo_png();
  Owned<GInputStream> stream(g_memory_input_stream_new_from_data(png.data(), gssize(png.size()), nullptr));
  return Owned<GdkPixbuf>(
      gdk_pixbuf_new_from_stream_at_scale(stream.get(), kAboutLogoWidth, -1, TRUE, nullptr, nullptr));
}

void show_about(const AboutMetadata& about) {
  GtkWidget* dialog = gtk_about_dialog_new();
  auto* box = GTK_ABOUT_DIALOG(dialog);
  // Without a logo of its own the box looks up the program's icon by name, which no theme
  // has, and draws the missing-image mark; without a decodable one it draws no picture.
  if (Owned<GdkPixbuf> logo = about_logo()) {
    gtk_about_dialog_set_logo(box, logo.get());
  } else {
    gtk_about_dialog_set_logo_icon_name(box, "");
  }
  gtk_about_dialog_set_program_name(box, about.name.c_str());
  gtk_about_dialog_set_version(box, about.version.c_str());
  if (about.copyright) gtk_about_dialog_set_copyright(box, about.copyright->c_str());
  std::vector<const gchar*> authors;
  for (const auto& author : about.authors) authors.push_back(author.c_str());
  authors.push_back(nullptr);
  if (!about.authors.empty()) gtk_about_dialog_set_authors(box, authors.data());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

const char* editing_command(const std::string& role) {
  if (role == "undo") return WEBKIT_EDITING_COMMAND_UNDO;
  if (role == "redo") return WEBKIT_EDITING_COMMAND_REDO;
  if (role == "cut") return WEBKIT_EDITING_COMMAND_CUT;
  if (role == "copy") return WEBKIT_EDITING_COMMAND_COPY;
  if (role == "paste") return WEBKIT_EDITING_COMMAND_PASTE;
  if (role == "select_all") return WEBKIT_EDITING_COMMAND_SELECT_ALL;
  return nullptr;
}

void toggle_fullscreen(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
    gtk_window_unfullscreen(window);
  else
    gtk_window_fullscreen(window);
}

}  // namespace

void GtkPlatform::perform_role(const MenuItem& item, GtkHostWindow* window) {
  const std::string& role = item.predefined;
  // The menu's Quit is a clean quit, like the tray's: it stops the tasks before the loop ends.
  if (role == "quit") return app_ ? app_->exit(0) : quit(0);
  if (role == "about") return show_about(item.about.value_or(AboutMetadata{context_.config.product_name, {}, {}, {}}));
  if (!window || !window->widget()) return;
  auto keep = window->shared_from_this();
  if (const char* command = editing_command(role)) {
    if (window->web_view()) webkit_web_view_execute_editing_command(window->web_view(), command);
  } else if (role == "close_window") {
    (void)window->close();
  } else if (role == "hide") {
    (void)window->hide();
  } else if (role == "minimize") {
    (void)window->minimize();
  } else if (role == "maximize") {
    (void)window->toggle_maximize();
  } else if (role == "fullscreen") {
    toggle_fullscreen(GTK_WINDOW(window->widget()));
  }
}

}  // namespace vorn::host::gtk
