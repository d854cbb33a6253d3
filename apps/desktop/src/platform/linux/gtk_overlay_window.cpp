#include "platform/linux/gtk_overlay_window.h"

#include <cmath>

namespace vestral::platform {

namespace {

std::optional<GdkRectangle> frame_extents(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk == nullptr) return std::nullopt;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return frame;
}

Monitor physical_monitor(GdkMonitor* monitor) {
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle bounds{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &bounds);
    gdk_monitor_get_workarea(monitor, &work);
    auto size = [scale](int w, int h) { return PhysicalSize{uint32_t(std::max(0, w * scale)), uint32_t(std::max(0, h * scale))}; };
    return {{bounds.x * scale, bounds.y * scale}, size(bounds.width, bounds.height), {work.x * scale, work.y * scale},
            size(work.width, work.height)};
}

}  // namespace

void fix_window_size(GtkWindow* window, int width, int height) {
    gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
    gtk_window_set_resizable(window, FALSE);
}

std::optional<PhysicalPosition> GtkOverlayWindow::outer_position() {
    auto frame = frame_extents(window_);
    if (!frame) return std::nullopt;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalPosition{frame->x * scale, frame->y * scale};
}

std::optional<PhysicalSize> GtkOverlayWindow::outer_size() {
    LogicalSize size;
    if (set_size_) {
        size = *set_size_;  // also before the window is first shown, when it has no frame yet
    } else if (auto frame = frame_extents(window_)) {
        size = {frame->width, frame->height};
    } else {
        return std::nullopt;
    }
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return PhysicalSize{uint32_t(size.width * scale), uint32_t(size.height * scale)};
}

std::optional<double> GtkOverlayWindow::scale_factor() { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

std::optional<Monitor> GtkOverlayWindow::current_monitor() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (monitor == nullptr) return std::nullopt;
    return physical_monitor(monitor);
}

std::optional<Monitor> GtkOverlayWindow::primary_monitor() {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(window_)));
    if (monitor == nullptr) return std::nullopt;
    return physical_monitor(monitor);
}

void GtkOverlayWindow::set_logical_size(double width, double height) {
    const int w = std::max(1, int(std::lround(width)));
    const int h = std::max(1, int(std::lround(height)));
    // A resize alone would leave a fixed-size window at its old size request.
    if (!gtk_window_get_resizable(window_)) fix_window_size(window_, w, h);
    gtk_window_resize(window_, w, h);
    set_size_ = LogicalSize{w, h};
}

void GtkOverlayWindow::set_outer_position(PhysicalPosition position) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    gtk_window_move(window_, position.x / scale, position.y / scale);
}

void GtkOverlayWindow::set_always_on_top(bool on) { gtk_window_set_keep_above(window_, on); }

void GtkOverlayWindow::set_visible_on_all_workspaces(bool on) {
    if (on) {
        gtk_window_stick(window_);
    } else {
        gtk_window_unstick(window_);
    }
}

void GtkOverlayWindow::set_ignore_cursor_events(bool ignore) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr) return;
    if (!ignore) {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        return;
    }
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
}

void GtkOverlayWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }
void GtkOverlayWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void GtkOverlayWindow::begin_move_drag() {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

}  // namespace vestral::platform
