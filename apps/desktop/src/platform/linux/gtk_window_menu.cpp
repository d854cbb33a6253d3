#include "platform/linux/gtk_window_menu.h"

#include "platform/window_menu.h"

namespace vestral::platform {

std::expected<void, std::string> show_gtk_window_menu(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr) return std::unexpected(std::string("The window has no native window yet."));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(gdk));
    event->button.button = GDK_BUTTON_SECONDARY;
    event->button.time = GDK_CURRENT_TIME;
    if (pointer) {
        gdk_event_set_device(event, pointer);
        gdouble x = 0, y = 0;
        gdk_window_get_device_position_double(gdk, pointer, &x, &y, nullptr);
        event->button.x = x;
        event->button.y = y;
        gint root_x = 0, root_y = 0;
        gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
        event->button.x_root = root_x;
        event->button.y_root = root_y;
    }
    const bool shown = gdk_window_show_window_menu(gdk, event);
    gdk_event_free(event);
    if (!shown) return std::unexpected(std::string(kNoWindowMenu));
    return {};
}

}  // namespace vestral::platform
