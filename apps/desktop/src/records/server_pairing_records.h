#pragma once
// Server-role pairing: the local kernel's pending requests and issued credentials, and the
// operator's lists built from them (pending requests and paired devices with a recency label).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace vestral::desktop {

// An element of the kernel's GET /v1/pairing/requests reply.
struct ServerPairingRequestView {
    std::string request_id;
    std::string device_name;
    std::uint64_t created_at_unix_secs = 0;
    std::optional<std::string> safety_code;

    using T = ServerPairingRequestView;
    static constexpr auto json_record =
        json::record("ServerPairingRequestView", json::lenient, json::field("request_id", &T::request_id),
                     json::field("device_name", &T::device_name), json::field("created_at_unix_secs", &T::created_at_unix_secs),
                     json::field("safety_code", &T::safety_code));
};

// An element of the kernel's GET /v1/pairing/credentials reply.
struct ServerPairingDeviceView {
    std::string device_id;
    std::string device_name;
    std::uint64_t issued_at_unix_secs = 0;
    std::optional<std::uint64_t> last_seen_unix_secs;

    using T = ServerPairingDeviceView;
    static constexpr auto json_record =
        json::record("ServerPairingDeviceView", json::lenient, json::field("device_id", &T::device_id),
                     json::field("device_name", &T::device_name), json::field("issued_at_unix_secs", &T::issued_at_unix_secs),
                     json::field("last_seen_unix_secs", &T::last_seen_unix_secs));
};

// A request waiting for the operator, as the front end shows it.
struct PairingRequest {
    std::string id;
    std::string device_name;
    std::string safety_code;
    std::string requested_at;

    using T = PairingRequest;
    static constexpr auto json_record =
        json::record("PairingRequest", json::lenient, json::field("id", &T::id), json::field("device_name", &T::device_name),
                     json::field("safety_code", &T::safety_code), json::field("requested_at", &T::requested_at));
};

struct PairedDevice {
    std::string id;
    std::string device_name;
    std::string paired_at;                // seconds since the epoch, as text
    std::optional<std::string> last_seen;  // "now", "today" or none
    bool operator==(const PairedDevice&) const = default;

    using T = PairedDevice;
    static constexpr auto json_record =
        json::record("PairedDevice", json::lenient, json::field("id", &T::id), json::field("device_name", &T::device_name),
                     json::field("paired_at", &T::paired_at), json::field("last_seen", &T::last_seen));
};

json::Result<std::vector<ServerPairingRequestView>> server_pairing_requests_from_bytes(std::string_view body);
json::Result<std::vector<ServerPairingDeviceView>> server_pairing_devices_from_bytes(std::string_view body);

PairingRequest pairing_request_from_view(const ServerPairingRequestView& view);
// `now_unix_secs` is negative when the clock reads before the epoch.
PairedDevice paired_device_from_view(const ServerPairingDeviceView& view, std::int64_t now_unix_secs);
std::optional<std::string> last_seen_label(std::optional<std::uint64_t> last_seen_unix_secs, std::int64_t now_unix_secs);
std::int64_t system_unix_seconds();

}  // namespace vestral::desktop
