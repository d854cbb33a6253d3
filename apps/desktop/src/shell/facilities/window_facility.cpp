/*
 * Runs the commands a page sends about its own window and answers each through the invoke's
 * responder. The label is settled first: an argument naming another window is refused before the
 * command is looked at. What remains is a chain of comparisons, each branch calling the window
 * controls with the caller's label and turning the result into JSON. Failure to find the window,
 * from whichever control call, gives the same text.
 */
#include "shell/facilities/window_facility.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json/writer.h"

namespace vestral::platform {

// These are the spellings set_theme takes; a null there stays an empty optional and never reaches
// this table.
constexpr auto json_variants(WindowTheme) {
    return std::array<json::Variant<WindowTheme>, 2>{{{"light", WindowTheme::Light}, {"dark", WindowTheme::Dark}}};
}

namespace {

constexpr std::string_view kWindowNotFound = "window not found";

struct Point {
    double x = 0;
    double y = 0;
    static constexpr auto json_record =
        json::record("Position", json::lenient, json::field("x", &Point::x), json::field("y", &Point::y));
};

// {"Physical": {x, y}} or {"Logical": {x, y}}; physical pixels out.
std::optional<PhysicalPosition> position_arg(const json::Value& value, double scale) {
    const json::Value::Object* tagged = value.as_object();
    // With exactly one member, begin() is valid and the tag is unambiguous: {} and an object
    // carrying both tags are refused alike.
    if (tagged == nullptr || tagged->size() != 1) return std::nullopt;
    const auto& [tag, inner] = *tagged->begin();
    if (tag != "Physical" && tag != "Logical") return std::nullopt;
    auto point = json::from_value<Point>(inner);
    if (!point) return std::nullopt;
    // At scale 1.5, {"Logical": {"x": 100.4, "y": 50}} becomes 150.6 and 75, rounded to 151 and
    // 75; under "Physical" the same point gives 100 and 50.
    const double factor = tag == "Logical" ? scale : 1.0;
    const double x = std::round(point->x * factor);
    const double y = std::round(point->y * factor);
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    // Written as a negated "in range" so that NaN, which fails every comparison, is refused too.
    // It has to come before the casts, because converting a double outside the range of int32 is
    // undefined.
    if (!(x >= lo && x <= hi && y >= lo && y <= hi)) return std::nullopt;
    return PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

void done(dispatch::Invoke& inv, bool found) {
    if (found) {
        inv.responder.resolve_json("null");
    } else {
        reject_text(inv, kWindowNotFound);
    }
}

}  // namespace

void WindowFacility::handle(std::string_view command, manifest::UrlScope, dispatch::Invoke& inv) {
    auto label_arg = take_arg<std::optional<std::string>>(inv, "label");
    if (!label_arg) return;
    // A page acts on its own window only: an overlay may not close, move or hide the main window
    // behind the user's back, nor the main page the overlays, which the application places.
    const std::string label = inv.window_label.value_or("");
    if (label_arg->has_value() && **label_arg != label) {
        return reject_text(inv, fmt::format("Command {} not allowed by ACL for window {}", inv.command, **label_arg));
    }

    if (command == "close") return done(inv, windows_.close(label));
    if (command == "minimize") return done(inv, windows_.minimize(label));
    if (command == "toggle_maximize") return done(inv, windows_.toggle_maximize(label));
    if (command == "start_dragging") return done(inv, windows_.start_dragging(label));
    if (command == "is_maximized") {
        // An empty optional means the window is gone; a plain false is a real answer, so the two
        // must stay apart.
        auto maximized = windows_.is_maximized(label);
        if (!maximized) return reject_text(inv, kWindowNotFound);
        return inv.responder.resolve_json(*maximized ? "true" : "false");
    }
    if (command == "scale_factor") {
        auto scale = windows_.scale_factor(label);
        if (!scale) return reject_text(inv, kWindowNotFound);
        json::Writer w;
        w.f64(*scale);
        return inv.responder.resolve_json(w.take());
    }
    if (command == "outer_position") {
        auto position = windows_.outer_position(label);
        if (!position) return reject_text(inv, kWindowNotFound);
        json::Writer w;
        w.begin_object();
        w.key("x");
        w.i64(position->x);
        w.key("y");
        w.i64(position->y);
        w.end_object();
        return inv.responder.resolve_json(w.take());
    }
    if (command == "set_position") {
        auto value = take_arg<json::Value>(inv, "value");
        if (!value) return;
        // Read even for a physical position, which ignores it, so a missing window is reported
        // before a malformed value.
        auto scale = windows_.scale_factor(label);
        if (!scale) return reject_text(inv, kWindowNotFound);
        auto position = position_arg(*value, *scale);
        if (!position) return reject_text(inv, "invalid position: expected {\"Physical\": {x, y}} or {\"Logical\": {x, y}}");
        return done(inv, windows_.set_position(label, *position));
    }
    if (command == "set_theme") {
        auto theme = take_arg<std::optional<WindowTheme>>(inv, "value");
        // Two layers: an empty outer optional ends the command, while an empty inner one is the
        // null that makes the window follow the system.
        if (!theme) return;
        return done(inv, windows_.set_theme(label, *theme));
    }
    reject_text(inv, dispatch::command_not_found_text(inv.command));
}

}  // namespace vestral::platform
