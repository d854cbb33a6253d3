#pragma once
// Values derived from decoded records: the size bound of a timed translation batch, the duration
// of a remote transcript, the per-backend entries of the kernel status and the recordings scan.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "json/record.h"
#include "records/backend_plugin_records.h"
#include "records/platform_speech_requests.h"

namespace vestral::desktop {

inline constexpr std::size_t kMaxTimedTranslationPayloadBytes = 524'288;

// Fails with "The timed translation payload is too large." when the compact form of the checked
// request exceeds the bound.
std::expected<void, std::string> check_timed_translation_payload(const CueTranslationRequest& request);

// The largest end time that is finite and not negative among segments and subtitle cues.
std::optional<float> transcript_duration(std::span<const config::Segment> segments, std::span<const config::Segment> cues);

// "hip", "cuda" or "vulkan" when the status's activated backend is usable on its host, else "cpu".
std::string backend_in_use(const BackendPluginHostStatus& status);

struct KernelBackendEntry {
    std::string backend;
    bool ready = false;
    bool is_bundled_default = false;
    std::optional<std::string> installed_core_version;
    std::optional<std::uint64_t> installed_size_bytes;
    bool needs_update = false;
    std::optional<std::string> library_state;  // in_use, installed, needs_update, uninstalled

    using T = KernelBackendEntry;
    static constexpr auto json_record = json::record(
        "KernelBackendEntry", json::lenient, json::field("backend", &T::backend), json::field("ready", &T::ready),
        json::field("isBundledDefault", &T::is_bundled_default), json::field("installedCoreVersion", &T::installed_core_version),
        json::field("installedSizeBytes", &T::installed_size_bytes), json::field("needsUpdate", &T::needs_update),
        json::field("libraryState", &T::library_state));
};

// One entry each for cpu, vulkan, cuda and hip, in that order.
std::vector<KernelBackendEntry> kernel_backend_entries(const BackendPluginHostStatus& status,
                                                       std::span<const InstalledBackendView> installed, std::string_view in_use);

// Regular files of the recordings folder, in listing order, that `accept` resolves; entries that
// cannot be read are skipped.
using RecordingPathCheck = std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>;
std::vector<std::filesystem::path> scan_recordings(const std::filesystem::path& folder, const RecordingPathCheck& accept);

}  // namespace vestral::desktop
