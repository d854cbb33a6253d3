/*
 * Decodes the kernel's pairing lists and turns each element into the form the operator sees, with
 * times as decimal text and last contact as a coarse label. The current time is passed in as an
 * argument, so the labels depend on their inputs alone.
 */
#include "records/server_pairing_records.h"

#include <chrono>

namespace vestral::desktop {

json::Result<std::vector<ServerPairingRequestView>> server_pairing_requests_from_bytes(std::string_view body) {
    return json::from_text<std::vector<ServerPairingRequestView>>(body);
}

json::Result<std::vector<ServerPairingDeviceView>> server_pairing_devices_from_bytes(std::string_view body) {
    return json::from_text<std::vector<ServerPairingDeviceView>>(body);
}

PairingRequest pairing_request_from_view(const ServerPairingRequestView& view) {
    // Values are matched to members by position and all are strings, so a swapped pair would still
    // compile. A request without a safety code shows "--".
    return {view.request_id, view.device_name, view.safety_code.value_or("--"), std::to_string(view.created_at_unix_secs)};
}

PairedDevice paired_device_from_view(const ServerPairingDeviceView& view, std::int64_t now_unix_secs) {
    return {view.device_id, view.device_name, std::to_string(view.issued_at_unix_secs),
            last_seen_label(view.last_seen_unix_secs, now_unix_secs)};
}

std::optional<std::string> last_seen_label(std::optional<std::uint64_t> last_seen_unix_secs, std::int64_t now_unix_secs) {
    if (!last_seen_unix_secs) return std::nullopt;
    // Has to come before the cast below, which would turn -1 into a huge unsigned time.
    if (now_unix_secs < 0) return "now";
    const auto now = static_cast<std::uint64_t>(now_unix_secs);
    // A time ahead of the clock counts as "now"; without this test the unsigned subtraction would
    // wrap round.
    if (*last_seen_unix_secs > now) return "now";
    const std::uint64_t elapsed = now - *last_seen_unix_secs;
    // Elapsed 300 gives "now", 301 to 86400 give "today", and 86401 gives no label, the same
    // result as for a device never seen.
    if (elapsed < 301) return "now";
    if (elapsed < 86'401) return "today";
    return std::nullopt;
}

std::int64_t system_unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vestral::desktop
