/*
 * Applies window operations to records looked up by label. Operations that act on a window go
 * through `step`, which logs the call and hands back the record, while queries look the window up
 * themselves and leave no log entry. An unknown label gives false or nullopt and is not logged.
 */
#include "platform/fake/memory_window_controls.h"

namespace vestral::platform {

MemoryWindowControls::MemoryWindowControls(const std::vector<std::string>& labels) {
    // A repeated label keeps one record, since emplace skips existing keys.
    for (const std::string& label : labels) windows.emplace(label, Window{});
}

MemoryWindowControls::Window* MemoryWindowControls::step(std::string_view what, std::string_view label) {
    auto it = windows.find(label);
    if (it == windows.end()) return nullptr;
    // Logged once the window is found and before the caller changes it. The returned pointer stays
    // valid while the entry remains, as map nodes do not move.
    steps.push_back(std::string(what) + " " + std::string(label));
    return &it->second;
}

// The record stays in `windows`, so a closed label still answers later calls.
bool MemoryWindowControls::close(std::string_view label) { return step("close", label) != nullptr; }

std::optional<bool> MemoryWindowControls::is_maximized(std::string_view label) {
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second.maximized;
}

bool MemoryWindowControls::minimize(std::string_view label) {
    Window* w = step("minimize", label);
    if (w) w->minimized = true;
    return w != nullptr;
}

bool MemoryWindowControls::toggle_maximize(std::string_view label) {
    Window* w = step("toggle_maximize", label);
    if (w) w->maximized = !w->maximized;
    return w != nullptr;
}

std::optional<PhysicalPosition> MemoryWindowControls::outer_position(std::string_view label) {
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second.position;
}

std::optional<double> MemoryWindowControls::scale_factor(std::string_view label) {
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second.scale;
}

bool MemoryWindowControls::set_position(std::string_view label, PhysicalPosition position) {
    Window* w = step("set_position", label);
    if (w) w->position = position;
    return w != nullptr;
}

bool MemoryWindowControls::set_theme(std::string_view label, std::optional<WindowTheme> theme) {
    Window* w = step("set_theme", label);
    // A nullopt is stored too, replacing any earlier theme.
    if (w) w->theme = theme;
    return w != nullptr;
}

bool MemoryWindowControls::start_dragging(std::string_view label) { return step("start_dragging", label) != nullptr; }

}  // namespace vestral::platform
