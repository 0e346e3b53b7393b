/*
 * Stores the new items first, then runs the rebuild callback if set.
 */
#include "src/host/gtk/gtk_facilities.h"

namespace vorn::host::gtk {

Status GtkAppMenu::set_menu(std::vector<MenuItem> items) {
  items_ = std::move(items);
  if (rebuild_) rebuild_();
  return ok();
}

}  // namespace vorn::host::gtk
