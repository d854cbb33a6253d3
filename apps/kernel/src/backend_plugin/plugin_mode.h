#pragma once
// The kernel's backend plugin mode, `vestral __vestral-backend-plugin <verb> [args]`: the desktop
// delegates every step on accelerator packs to it (status, list, describe-provider,
// prepare-provider, import, activate, deactivate, uninstall). Records go to `out`, one per line;
// the exit code is 0 on success, 1 after a failure record, 2 for a usage error.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "catalog/catalog_trust.h"
#include "json/record.h"

namespace vestral::kernel::backend_plugin {

inline constexpr std::string_view kPluginModeArgument = "__vestral-backend-plugin";

// The device a pack would run on, as the live probe reports it.
struct LiveDevice {
    std::string device_target;
    std::string driver_version;
    std::string name;  // the registry's device name; empty when the identity was given, not probed
    std::string type;  // "gpu", "igpu" or "accel"
    uint64_t memory_total_bytes = 0;

    using T = LiveDevice;
    static constexpr auto json_record =
        json::record("LiveDevice", json::lenient, json::field("device_target", &T::device_target),
                     json::field("driver_version", &T::driver_version), json::field("name", &T::name),
                     json::field("type", &T::type), json::field("memory_total_bytes", &T::memory_total_bytes));
};

struct PluginSettings {
    std::optional<std::filesystem::path> home;
    catalog::CatalogTrust trust;
    std::optional<std::filesystem::path> ca_file;  // the system roots when absent
    std::optional<std::string> connect_to;         // curl's connect-to, for tests
    // The tests' device identity in place of the probe of an installed pack's image.
    std::optional<LiveDevice> live_device;
    // How long a qualification or device probe child may run.
    std::chrono::milliseconds qualification_limit{60'000};
};

// `args` follow kPluginModeArgument (verb first).
int run_backend_plugin(std::span<const std::string> args, const PluginSettings& settings, std::ostream& out);

}  // namespace vestral::kernel::backend_plugin
