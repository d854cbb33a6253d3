#pragma once
// The kernel's `/v1/devices` reply and the proof that a started kernel runs on the requested
// execution provider.
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace vestral::desktop {

struct DeviceProbe {
    std::string target;            // "cpu" or "accelerated"
    std::string effective_target;  // same vocabulary
    std::string provider;          // compared ignoring ASCII case

    static constexpr auto json_record =
        json::record("DeviceProbe", json::lenient, json::field("target", &DeviceProbe::target),
                     json::field("effective_target", &DeviceProbe::effective_target),
                     json::field("provider", &DeviceProbe::provider, json::defaulted()));
};

struct DevicesProbe {
    std::string default_execution_target;
    std::vector<DeviceProbe> devices;

    static constexpr auto json_record =
        json::record("DevicesProbe", json::lenient,
                     json::field("default_execution_target", &DevicesProbe::default_execution_target, json::defaulted()),
                     json::field("devices", &DevicesProbe::devices, json::defaulted()));
};

json::Result<DevicesProbe> devices_probe_from_bytes(std::string_view body);

// "cpu" (any case) is proven by a processor-only kernel; any other provider by a fully
// accelerated device of that provider.
bool probe_proves_provider(const DevicesProbe& probe, std::string_view provider);

}  // namespace vestral::desktop
