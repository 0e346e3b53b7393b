/*
 * Shows GTK dialogs that answer through a callback, plus one blocking dialog for a refused start.
 * message and confirm look up the focused window and pass it to their _over forms, which both end
 * in show_message_dialog; pick_folder uses the native file chooser instead. The callback sits in a
 * heap-allocated function owned by the signal handler. The response handler takes it out, lets go
 * of the dialog, then calls it.
 */
#include "src/host/gtk/glib_owned.h"
#include "src/host/gtk/gtk_facilities.h"
#include "src/host/gtk/gtk_platform.h"

namespace vorn::host::gtk {

namespace {

// The window the dialog belongs to: the focused toplevel when there is one.
GtkWindow* active_toplevel() {
  Owned<GList> toplevels(gtk_window_list_toplevels());
  GtkWindow* found = nullptr;
  for (GList* it = toplevels.get(); it; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    // A focused dialog is skipped, so a message opened while one has the focus finds no parent
    // here and is shown without one.
    if (gtk_window_is_active(window) && !GTK_IS_DIALOG(window)) found = window;
  }
  return found;
}

// Shows a message dialog without blocking the loop; `answered(yes)` runs once when it
// closes. Closing it by the window's close button counts as "no".
void show_message_dialog(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                         const std::string& text, std::function<void(bool)> answered) {
  // The text goes through "%s" so that a percent sign in it, as in "50% done", is shown and not
  // read as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* done = new std::function<void(bool)>(std::move(answered));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(bool)>*>(data);
        // Taken out before the dialog is destroyed, since the handler that owns `data` goes with
        // the dialog. With the original emptied, a second response would call nothing.
        std::function<void(bool)> call = std::move(*fn);
        *fn = nullptr;
        gtk_widget_destroy(GTK_WIDGET(d));
        if (call) call(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
      }),
      done, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace

void GtkDialogs::message(std::string title, std::string text, std::function<void()> done) {
  message_over(active_toplevel(), std::move(title), std::move(text), std::move(done));
}

void GtkDialogs::confirm(std::string title, std::string text, std::function<void(bool)> done) {
  confirm_over(active_toplevel(), std::move(title), std::move(text), std::move(done));
}

void GtkDialogs::message_over(GtkWindow* parent, std::string title, std::string text, std::function<void()> done) {
  // A message has one outcome, so the answer is ignored: OK and the close button both run `done`.
  show_message_dialog(parent, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, text, [done = std::move(done)](bool) {
    if (done) done();
  });
}

void GtkDialogs::confirm_over(GtkWindow* parent, std::string title, std::string text, std::function<void(bool)> done) {
  show_message_dialog(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, title, text, std::move(done));
}

void GtkDialogs::pick_folder(FolderDialogOptions options, std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = options.title.value_or(options.directory ? "Choose a folder" : "Choose a file");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), active_toplevel(), action, nullptr, nullptr);
  // One path is answered, so one may be chosen.
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  if (options.default_path && !options.default_path->empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.default_path->c_str());
  using Done = std::function<void(std::optional<std::string>)>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        Done call = std::move(*static_cast<Done*>(data));
        *static_cast<Done*>(data) = nullptr;
        // Stays empty when the user cancels, and also when the accepted choice has no local
        // filename.
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (Owned<gchar> chosen(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))); chosen) path = chosen.get();
        }
        g_object_unref(native);  // the reference that gtk_file_chooser_native_new gave us
        if (call) call(path);
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Returns at once; the reference held since creation keeps the chooser alive until the response
  // handler drops it.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace vorn::host::gtk

namespace vorn::host {

void show_start_refusal(int& argc, char**& argv, const std::string& title, const std::string& text) {
  // GDK reads the allowed backends when it opens the display, so this has to come before
  // gtk_init_check.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) return;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  // No main loop follows in this function, so the pending events are worked off by hand; otherwise
  // the closed window could stay on screen.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace vorn::host
