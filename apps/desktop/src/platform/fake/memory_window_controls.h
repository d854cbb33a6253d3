#pragma once
// Windows that exist only as records, for tests and the test bridge: the operations change
// the records and are listed in order ("minimize main", …).
#include <map>
#include <string>
#include <vector>

#include "platform/window_controls.h"

namespace vestral::platform {

class MemoryWindowControls final : public WindowControls {
public:
    struct Window {
        PhysicalPosition position;
        double scale = 1.0;
        bool maximized = false;
        bool minimized = false;
        std::optional<WindowTheme> theme;
    };

    explicit MemoryWindowControls(const std::vector<std::string>& labels);

    bool close(std::string_view label) override;
    std::optional<bool> is_maximized(std::string_view label) override;
    bool minimize(std::string_view label) override;
    bool toggle_maximize(std::string_view label) override;
    std::optional<PhysicalPosition> outer_position(std::string_view label) override;
    std::optional<double> scale_factor(std::string_view label) override;
    bool set_position(std::string_view label, PhysicalPosition position) override;
    bool set_theme(std::string_view label, std::optional<WindowTheme> theme) override;
    bool start_dragging(std::string_view label) override;

    std::map<std::string, Window, std::less<>> windows;
    std::vector<std::string> steps;

private:
    Window* step(std::string_view what, std::string_view label);
};

}  // namespace vestral::platform
