/*
 * Decodes the kernel's device list and decides from it whether a provider is proven to be in use.
 */
#include "records/devices_probe.h"

#include <algorithm>

#include "common/text.h"

namespace vestral::desktop {

json::Result<DevicesProbe> devices_probe_from_bytes(std::string_view body) { return json::from_text<DevicesProbe>(body); }

bool probe_proves_provider(const DevicesProbe& probe, std::string_view provider) {
    // A device counts only when both targets agree. One with target accelerated and effective
    // target cpu matches neither word, so it proves nothing for its provider or for cpu. The
    // target words are compared with exact case, unlike provider names.
    auto both = [](const DeviceProbe& d, std::string_view target) { return d.target == target && d.effective_target == target; };
    if (equals_ignore_ascii_case(provider, "cpu")) {
        // All three conditions are needed: none_of alone would accept an empty device list, and a
        // single fully accelerated device refutes cpu even if a cpu device is listed beside it.
        return equals_ignore_ascii_case(probe.default_execution_target, "cpu") &&
               std::ranges::any_of(probe.devices, [&](const DeviceProbe& d) { return both(d, "cpu"); }) &&
               std::ranges::none_of(probe.devices, [&](const DeviceProbe& d) { return both(d, "accelerated"); });
    }
    return std::ranges::any_of(probe.devices, [&](const DeviceProbe& d) {
        return both(d, "accelerated") && equals_ignore_ascii_case(d.provider, provider);
    });
}

}  // namespace vestral::desktop
