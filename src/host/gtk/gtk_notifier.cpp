#include <libnotify/notify.h>

#include "src/host/gtk/gerror.h"
#include "src/host/gtk/gtk_facilities.h"
#include "src/host/notification_text.h"

namespace vorn::host::gtk {

namespace {

// The server's capabilities (an empty list when it does not answer).
std::vector<std::string> server_capabilities() {
  std::vector<std::string> out;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next) out.emplace_back(static_cast<const char*>(c->data));
  g_list_free_full(caps, g_free);
  return out;
}

}  // namespace

GtkNotifier::~GtkNotifier() {
  std::lock_guard lock(mutex_);
  if (initialised_) notify_uninit();
}

Status GtkNotifier::notify(const Notification& notification) {
  std::lock_guard lock(mutex_);
  if (!initialised_) {
    if (!notify_init(app_name_.c_str())) return fail("notification: libnotify could not be initialised");
    initialised_ = true;
  }
  // Asked each time: notifications are rare, and the server may have been replaced.
  std::string body = notification_body(notification.body, server_reads_body_markup(server_capabilities()));
  NotifyNotification* shown = notify_notification_new(notification.title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  bool sent = notify_notification_show(shown, &error);
  g_object_unref(shown);
  if (!sent) return fail(take_gerror("notification", error));
  return ok();
}

}  // namespace vorn::host::gtk
