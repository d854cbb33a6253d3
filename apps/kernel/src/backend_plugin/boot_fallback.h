#pragma once
// Why the kernel's last start ran on the CPU although a pack was activated: the serving kernel
// writes it at start-up (and removes it when the pack booted or none is activated), the plugin
// mode's status reports it while active.json still names the same pack.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ggml_runtime/backend_boot.h"
#include "json/record.h"

namespace vestral::kernel::backend_plugin {

struct BootFallback {
    std::uint32_t schema_version = 1;
    std::string backend_id;            // the activated pack's catalog id
    std::string artifact_fingerprint;  // of the activated pack
    std::string reason;
    std::uint64_t at_unix_seconds = 0;

    using T = BootFallback;
    static constexpr auto json_record =
        json::record("BootFallback", json::lenient, json::field("schema_version", &T::schema_version),
                     json::field("backend_id", &T::backend_id), json::field("artifact_fingerprint", &T::artifact_fingerprint),
                     json::field("reason", &T::reason), json::field("at_unix_seconds", &T::at_unix_seconds));
};

std::filesystem::path boot_fallback_path(const std::filesystem::path& home);

// Records the boot's outcome in the home; a fallback is also said on standard error.
void record_boot_outcome(const std::filesystem::path& home, const ggml_runtime::BackendActivation& outcome);

// The recorded fallback of the pack active.json names now; none otherwise.
std::optional<BootFallback> current_boot_fallback(const std::filesystem::path& home);

}  // namespace vestral::kernel::backend_plugin
