/*
 * Derives a vertical GtkBox whose four size queries run the stock box's calculation and then, if
 * the box is fixed, lower the natural size to the minimum.
 */
#include "src/host/gtk/gtk_page_box.h"

namespace vorn::host::gtk {

namespace {

struct VornPageBox {
  // Must stay first: GObject's casts treat a pointer to the box as a pointer to its parent.
  GtkBox parent;
  bool fixed;
};
struct VornPageBoxClass {
  GtkBoxClass parent;
};

G_DEFINE_TYPE(VornPageBox, vorn_page_box, GTK_TYPE_BOX)

bool is_fixed(GtkWidget* widget) { return reinterpret_cast<VornPageBox*>(widget)->fixed; }

GtkWidgetClass* parent_class() { return GTK_WIDGET_CLASS(vorn_page_box_parent_class); }

void preferred_width(GtkWidget* widget, int* minimum, int* natural) {
  parent_class()->get_preferred_width(widget, minimum, natural);
  // A minimum of 200 with a natural width of 900 becomes 200 and 200; the minimum itself is
  // untouched.
  if (is_fixed(widget)) *natural = *minimum;
}

void preferred_height(GtkWidget* widget, int* minimum, int* natural) {
  parent_class()->get_preferred_height(widget, minimum, natural);
  if (is_fixed(widget)) *natural = *minimum;
}

void preferred_width_for_height(GtkWidget* widget, int height, int* minimum, int* natural) {
  parent_class()->get_preferred_width_for_height(widget, height, minimum, natural);
  if (is_fixed(widget)) *natural = *minimum;
}

void preferred_height_for_width(GtkWidget* widget, int width, int* minimum, int* natural) {
  parent_class()->get_preferred_height_for_width(widget, width, minimum, natural);
  if (is_fixed(widget)) *natural = *minimum;
}

void vorn_page_box_class_init(VornPageBoxClass* klass) {
  auto* widget = GTK_WIDGET_CLASS(klass);
  // All four are replaced because GTK picks the query by the box's request mode.
  widget->get_preferred_width = preferred_width;
  widget->get_preferred_height = preferred_height;
  widget->get_preferred_width_for_height = preferred_width_for_height;
  widget->get_preferred_height_for_width = preferred_height_for_width;
}

void vorn_page_box_init(VornPageBox* box) { box->fixed = false; }

}  // namespace

GtkWidget* page_box_new(bool fixed) {
  auto* box = static_cast<VornPageBox*>(
      g_object_new(vorn_page_box_get_type(), "orientation", GTK_ORIENTATION_VERTICAL, "spacing", 0, nullptr));
  // Set before any size is asked for; GTK caches sizes, so a later change would need
  // gtk_widget_queue_resize.
  box->fixed = fixed;
  return GTK_WIDGET(box);
}

}  // namespace vorn::host::gtk
