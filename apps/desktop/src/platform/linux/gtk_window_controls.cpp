#include "platform/linux/gtk_window_controls.h"

#include "platform/linux/gtk_overlay_window.h"

namespace vestral::platform {

namespace {

class GtkWindowControls final : public WindowControls {
public:
    explicit GtkWindowControls(std::function<GtkWindow*(std::string_view)> window_for) : window_for_(std::move(window_for)) {}

    bool close(std::string_view label) override {
        return with(label, [](GtkWindow* w) { gtk_window_close(w); });
    }
    std::optional<bool> is_maximized(std::string_view label) override {
        GtkWindow* w = window_for_(label);
        if (w == nullptr) return std::nullopt;
        return gtk_window_is_maximized(w) != FALSE;
    }
    bool minimize(std::string_view label) override {
        return with(label, [](GtkWindow* w) { gtk_window_iconify(w); });
    }
    bool toggle_maximize(std::string_view label) override {
        return with(label, [](GtkWindow* w) {
            if (gtk_window_is_maximized(w)) {
                gtk_window_unmaximize(w);
            } else {
                gtk_window_maximize(w);
            }
        });
    }
    std::optional<PhysicalPosition> outer_position(std::string_view label) override {
        GtkWindow* w = window_for_(label);
        if (w == nullptr) return std::nullopt;
        return GtkOverlayWindow(w).outer_position();
    }
    std::optional<double> scale_factor(std::string_view label) override {
        GtkWindow* w = window_for_(label);
        if (w == nullptr) return std::nullopt;
        return GtkOverlayWindow(w).scale_factor();
    }
    bool set_position(std::string_view label, PhysicalPosition position) override {
        return with(label, [position](GtkWindow* w) { GtkOverlayWindow(w).set_outer_position(position); });
    }
    bool set_theme(std::string_view label, std::optional<WindowTheme> theme) override {
        return with(label, [theme](GtkWindow* w) {
            GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
            if (settings == nullptr) return;
            if (theme) {
                g_object_set(settings, "gtk-application-prefer-dark-theme", *theme == WindowTheme::Dark, nullptr);
            } else {
                gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
            }
        });
    }
    bool start_dragging(std::string_view label) override {
        return with(label, [](GtkWindow* w) { GtkOverlayWindow(w).begin_move_drag(); });
    }

private:
    template <class F>
    bool with(std::string_view label, F f) {
        GtkWindow* w = window_for_(label);
        if (w == nullptr) return false;
        f(w);
        return true;
    }

    std::function<GtkWindow*(std::string_view)> window_for_;
};

}  // namespace

std::unique_ptr<WindowControls> make_gtk_window_controls(std::function<GtkWindow*(std::string_view)> window_for) {
    return std::make_unique<GtkWindowControls>(std::move(window_for));
}

}  // namespace vestral::platform
