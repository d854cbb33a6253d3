#pragma once
// What a page in a web view may do: only the application's own pages ("vestral-app://localhost/")
// are shown and may call commands; a page from anywhere else is neither loaded nor answered.
#include <cstddef>
#include <functional>
#include <string_view>

#include "dispatch/invoke.h"

namespace vestral::platform {

class ShellFacilities;

// Whether `uri` is one of the application's own pages.
bool is_app_page(std::string_view uri);

enum class PageRequest : unsigned char { Navigation, NewWindow };

// Top-level navigation (links, scripts, dropped URLs) stays on the application's pages; no page
// opens a window of its own.
bool page_request_allowed(PageRequest request, std::string_view uri);

inline constexpr std::string_view kMalformedPageMessageText = "Malformed command message";

// The longest message a page may send. The front end's largest (a long transcript, a recorded
// Voice ID clip spelled as byte numbers) take a few tens of MiB, while the value tree read from a
// message takes up to some fifty times its text: a page's gigabyte of "[0,0,…" would end the
// process instead of being refused.
inline constexpr std::size_t kMaxPageMessageBytes = 64u << 20;
// The most values a message may be read into, counted before any is built: a value costs some
// fifty bytes, and the largest real message, a 90 s Voice ID clip sent as its WAV's byte
// numbers, holds about 2.9 million.
inline constexpr std::size_t kMaxPageMessageValues = 8u << 20;
inline constexpr std::string_view kPageMessageTooLargeText = "Command message is too large";

// Sends one message of the page at `page_uri` on, the JSON text {"cmd": name, "payload": arguments}
// with `inv` carrying the rest of the call: one longer than kMaxPageMessageBytes, or holding more
// than kMaxPageMessageValues values, is refused unbuilt with kPageMessageTooLargeText; from a
// foreign page every command is refused with "Command {name} not allowed by ACL"; the
// application's pages have a message that is no such object refused as malformed, and reach the
// facilities, then the application's commands through `invoke`.
void route_page_message(std::string_view message, dispatch::Invoke inv, std::string_view page_uri,
                        ShellFacilities& facilities, const std::function<bool(dispatch::Invoke&&)>& invoke);

}  // namespace vestral::platform
