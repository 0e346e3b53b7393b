#pragma once
// The box that holds a window's menu bar and web view. A web view asks GTK for the size of
// its page's document as its natural size, and the document is never smaller than the view
// that shows it, so a window GTK keeps at its natural size (one the user cannot resize)
// could grow with its page but never shrink again. In a box made `fixed` the natural size
// is the minimum one: the size request of the view and the menu bar, nothing of the page.
#include <gtk/gtk.h>

namespace vorn::host::gtk {

// A vertical box; UI thread.
GtkWidget* page_box_new(bool fixed);

}  // namespace vorn::host::gtk
