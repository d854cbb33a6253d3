#pragma once
// "plugin:event|…": listening to events and emitting an event to one window label. Listeners
// are kept per calling window; the page's own bridge hands delivered events to its handlers, so
// the registry here gives each listener its id and takes it back.
//   listen {event, target?, handler} -> the listener's id (a number)
//   unlisten {event, eventId}        -> null
//   emit_to {target, event, payload?} -> null; `target` is a window label or
//       {kind: "AnyLabel"|"Window"|"Webview"|"WebviewWindow", label}; there is no broadcast.
//       Only the events the pages exchange pass, each between its own two windows; any other
//       answers "Command {command} not allowed by ACL for event {event} to {target}".
// A window holds at most kMaxListenersPerWindow listeners; a listen beyond that answers
// kTooManyListenersText. A page that goes (a reload, a new document) never unlistens: its
// listeners go with it (`page_ended`).
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/window_shell.h"
#include "shell/facilities/facility.h"

namespace vestral::platform {

inline constexpr std::size_t kMaxListenersPerWindow = 1024;
inline constexpr std::string_view kTooManyListenersText = "too many event listeners in this window";

class EventFacility final : public Facility {
public:
    explicit EventFacility(WindowShell& shell) : shell_(shell) {}
    void handle(std::string_view command, manifest::UrlScope scope, dispatch::Invoke& invoke) override;

    // Drops the window's listeners: its page is gone and the next one starts with none.
    void page_ended(std::string_view window);

    // How many listeners the window has for the event.
    std::size_t listener_count(std::string_view window, std::string_view event) const;

private:
    struct Listener {
        std::string window;
        std::string event;
    };
    void emit_to(dispatch::Invoke& invoke);

    WindowShell& shell_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Listener> listeners_;
    std::uint32_t next_id_ = 1;
};

// Event names hold only ASCII letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

}  // namespace vestral::platform
