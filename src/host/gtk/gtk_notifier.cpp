#include <libnotify/notify.h>

#include "src/host/gtk/gerror.h"
#include "src/host/gtk/gtk_facilities.h"

namespace vorn::host::gtk {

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
  NotifyNotification* shown = notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
  GError* error = nullptr;
  bool sent = notify_notification_show(shown, &error);
  g_object_unref(shown);
  if (!sent) return fail(take_gerror("notification", error));
  return ok();
}

}  // namespace vorn::host::gtk
