/*
 * Records which window listens to which event, and forwards a page's event to another window when
 * a fixed table permits it. One mutex guards the listener map and the id counter. Emitting does
 * not consult that map; it goes straight to the window shell. The caller is identified by the
 * invoke's window label and not by an argument, and both the ownership check in unlisten and the
 * table lookup in emit_to rest on this.
 */
#include "shell/facilities/event_facility.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/writer.h"

namespace vestral::platform {

namespace {

constexpr std::string_view kInvalidEventName = "only alphanumeric, '-', '/', ':', '_' permitted for event names";

// The label a target names; nothing for targets that are not one window label.
std::optional<std::string> target_label(const json::Value& target) {
    if (const std::string* label = target.as_string()) return *label;
    const json::Value* kind = target.find("kind");
    const json::Value* label = target.find("label");
    if (kind == nullptr || label == nullptr || kind->as_string() == nullptr || label->as_string() == nullptr) return std::nullopt;
    // The four kinds are treated alike; any other kind yields nothing, even with a label beside
    // it.
    for (std::string_view k : {"AnyLabel", "Window", "Webview", "WebviewWindow"}) {
        if (*kind->as_string() == k) return *label->as_string();
    }
    return std::nullopt;
}

// What the pages send each other, and between which windows: the main window hands each overlay
// the theme and what it shows; an overlay asks for the theme, and the live panel reports its
// close. Nothing else, so an overlay cannot pose as the shell to the main window (a dictation
// shortcut, an install link, a navigation).
struct PageEvent {
    std::string_view from;
    std::string_view to;
    std::string_view event;
};

// Each row permits one direction only. A new event between pages needs its own row, or emit_to
// refuses it.
constexpr PageEvent kPageEvents[] = {
    {"main", "dictation-overlay", "vestral://overlay/theme"},
    {"main", "live-overlay", "vestral://overlay/theme"},
    {"main", "dictation-overlay", "vestral://dictation/bubble"},
    {"main", "live-overlay", "vestral://live/float"},
    {"dictation-overlay", "main", "vestral://overlay/theme-request"},
    {"live-overlay", "main", "vestral://overlay/theme-request"},
    {"live-overlay", "main", "vestral://live/float-close"},
};

bool page_may_emit(std::string_view from, std::string_view to, std::string_view event) {
    return std::any_of(std::begin(kPageEvents), std::end(kPageEvents),
                       [&](const PageEvent& e) { return e.from == from && e.to == to && e.event == event; });
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        // Explicit ranges keep the test independent of the locale; the bytes of a non-ASCII UTF-8
        // character fall outside them and fail.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void EventFacility::handle(std::string_view command, manifest::UrlScope, dispatch::Invoke& inv) {
    // Branches off first because emit_to reads `target` before `event`. Every other command, even
    // an unknown one, must carry a valid event name to get past the checks below.
    if (command == "emit_to") return emit_to(inv);
    auto event = take_arg<std::string>(inv, "event");
    if (!event) return;
    if (!is_valid_event_name(*event)) return reject_text(inv, kInvalidEventName);
    if (command == "listen") {
        // The page's own handler id; events reach it through the page's bridge.
        if (!take_arg<std::uint32_t>(inv, "handler")) return;
        const std::string window = inv.window_label.value_or("");
        // Held from the count through the insertion, so two concurrent listens cannot both take
        // the window's last place.
        std::lock_guard lock(mutex_);
        const auto held = std::count_if(listeners_.begin(), listeners_.end(), [&](const auto& l) { return l.second.window == window; });
        // The count covers all events of the window together: with 1023 held one more passes, with
        // 1024 it is refused.
        if (static_cast<std::size_t>(held) >= kMaxListenersPerWindow) return reject_text(inv, kTooManyListenersText);
        // Ids come from one counter for all windows, so an id alone does not tell whose listener
        // it is; unlisten compares window and event as well.
        const std::uint32_t id = next_id_++;
        listeners_.emplace(id, Listener{window, *event});
        return inv.responder.resolve_json(std::to_string(id));
    }
    if (command == "unlisten") {
        auto id = take_arg<std::uint32_t>(inv, "eventId");
        if (!id) return;
        std::lock_guard lock(mutex_);
        // A page takes back only its own listeners.
        if (auto it = listeners_.find(*id); it != listeners_.end() && it->second.window == inv.window_label.value_or("") &&
                                            it->second.event == *event) {
            listeners_.erase(it);
        }
        // Answers null whether or not something was erased, so a repeated unlisten, or one after
        // page_ended, is no error.
        return inv.responder.resolve_json("null");
    }
    reject_text(inv, dispatch::command_not_found_text(inv.command));
}

void EventFacility::emit_to(dispatch::Invoke& inv) {
    auto target = take_arg<json::Value>(inv, "target");
    if (!target) return;
    auto event = take_arg<std::string>(inv, "event");
    if (!event) return;
    auto payload = take_arg<std::optional<json::Value>>(inv, "payload");
    if (!payload) return;
    if (!is_valid_event_name(*event)) return reject_text(inv, kInvalidEventName);
    auto label = target_label(*target);
    if (!label) return reject_text(inv, "emit_to needs one window label as its target");
    // A missing window label becomes "", which matches no row, so such a caller is refused.
    if (!page_may_emit(inv.window_label.value_or(""), *label, *event)) {
        return reject_text(inv, fmt::format("Command {} not allowed by ACL for event {} to {}", inv.command, *event, *label));
    }
    // An omitted payload is delivered as JSON null, so the receiver still gets valid JSON.
    shell_.emit_to(*label, *event, payload->has_value() ? json::write(**payload) : "null");
    inv.responder.resolve_json("null");
}

void EventFacility::page_ended(std::string_view window) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const auto& l) { return l.second.window == window; });
}

std::size_t EventFacility::listener_count(std::string_view window, std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Repeated listens for the same event count separately, as each has its own id.
    for (const auto& [_, l] : listeners_) n += l.window == window && l.event == event ? 1 : 0;
    return n;
}

}  // namespace vestral::platform
