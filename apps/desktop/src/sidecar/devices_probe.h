/*
 * Turns the JSON text of a devices reply into a DevicesProbe holding a list of DeviceProbe, using
 * the field table each type carries; a body that cannot be read comes back as the error side of
 * the Result.
 */
#pragma once
// The kernel's GET /v1/devices reply as the provider proof reads it. (Kept here until the
// desktop records carry it.)
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace vestral::desktop {

struct DeviceProbe {
    std::string target;
    std::string effective_target;
    std::string provider;
    bool operator==(const DeviceProbe&) const = default;

    // Ties wire names to members, so a new member needs its own entry here to be read. Only
    // provider is marked as defaulted.
    static constexpr auto json_record =
        json::record("DeviceProbe", json::lenient, json::field("target", &DeviceProbe::target),
                     json::field("effective_target", &DeviceProbe::effective_target),
                     json::field("provider", &DeviceProbe::provider, json::defaulted()));
};

struct DevicesProbe {
    std::string default_execution_target;
    std::vector<DeviceProbe> devices;
    bool operator==(const DevicesProbe&) const = default;

    // Readers must cope with an empty device list.
    static constexpr auto json_record = json::record(
        "DevicesProbe", json::lenient,
        json::field("default_execution_target", &DevicesProbe::default_execution_target, json::defaulted()),
        json::field("devices", &DevicesProbe::devices, json::defaulted()));
};

inline json::Result<DevicesProbe> devices_probe_from_bytes(std::string_view body) {
    return json::from_text<DevicesProbe>(body);
}

}  // namespace vestral::desktop
