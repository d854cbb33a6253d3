/*
 * Lays invisible grips over the edges and corners of a window's content so that the user can
 * resize the window by dragging them. Each grip is an event box driven by one entry of a constant
 * table, which both signal handlers receive as their data: realizing the grip sets its cursor, and
 * pressing it hands the drag to the window manager.
 */
#include "shell/webview/resize_frame.h"

namespace vestral::platform {

namespace {

// FILL in an alignment means that the grip stretches along that axis; START or END pins it to one
// side at the frame's width.
struct Grip {
    GdkWindowEdge edge;
    GtkAlign halign;
    GtkAlign valign;
    const char* cursor;
};

// Edges first, corners last, so a corner wins where it overlaps two edges.
constexpr Grip kGrips[] = {
    {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, "n-resize"},
    {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, "s-resize"},
    {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, "w-resize"},
    {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, "e-resize"},
    {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, "nw-resize"},
    {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, "ne-resize"},
    {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, "sw-resize"},
    {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, "se-resize"},
};

// Returning FALSE lets the press travel on to other handlers. The type check leaves out the extra
// events GTK sends for double and triple clicks.
gboolean on_press(GtkWidget* grip, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    const auto* shape = static_cast<const Grip*>(data);
    GtkWidget* window = gtk_widget_get_toplevel(grip);
    // A maximised window keeps its size.
    if (gtk_window_is_maximized(GTK_WINDOW(window))) return FALSE;
    gtk_window_begin_resize_drag(GTK_WINDOW(window), shape->edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

// The grip's input-only window is private to it; it is the child of the parent's window whose
// user data is the grip.
void on_realize(GtkWidget* grip, gpointer data) {
    const auto* shape = static_cast<const Grip*>(data);
    GdkWindow* parent = gtk_widget_get_window(grip);
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(parent), shape->cursor);
    // A cursor theme may lack the name; the grip then keeps the ordinary pointer but still
    // resizes.
    if (cursor == nullptr) return;
    GList* children = gdk_window_peek_children(parent);
    for (GList* item = children; item != nullptr; item = item->next) {
        auto* child = static_cast<GdkWindow*>(item->data);
        gpointer owner = nullptr;
        gdk_window_get_user_data(child, &owner);
        if (owner == grip) gdk_window_set_cursor(child, cursor);
    }
    g_object_unref(cursor);
}

}  // namespace

GtkWidget* with_resize_frame(GtkWidget* content) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), content);
    for (const Grip& shape : kGrips) {
        GtkWidget* grip = gtk_event_box_new();
        // With no visible window the event box only takes input, and the content shows through it.
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(grip), FALSE);
        gtk_event_box_set_above_child(GTK_EVENT_BOX(grip), TRUE);
        gtk_widget_set_halign(grip, shape.halign);
        gtk_widget_set_valign(grip, shape.valign);
        // The north grip asks for -1 by kResizeFrameWidth, its width coming from the stretch,
        // while a corner asks for a square of kResizeFrameWidth.
        gtk_widget_set_size_request(grip, shape.halign == GTK_ALIGN_FILL ? -1 : kResizeFrameWidth,
                                    shape.valign == GTK_ALIGN_FILL ? -1 : kResizeFrameWidth);
        gtk_widget_add_events(grip, GDK_BUTTON_PRESS_MASK);
        // The table is static, so the pointer stays valid for the grip's whole life; the cast only
        // fits the signal's untyped data, and the handlers read it as const.
        g_signal_connect(grip, "button-press-event", G_CALLBACK(on_press), const_cast<Grip*>(&shape));
        g_signal_connect_after(grip, "realize", G_CALLBACK(on_realize), const_cast<Grip*>(&shape));
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), grip);
    }
    gtk_widget_show_all(overlay);
    return overlay;
}

}  // namespace vestral::platform
