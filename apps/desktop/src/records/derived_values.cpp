#include "records/derived_values.h"

#include <array>
#include <cmath>
#include <system_error>

#include "common/unicode_trim.h"

namespace vestral::desktop {

std::expected<void, std::string> check_timed_translation_payload(const CueTranslationRequest& request) {
    if (json::to_text(request).size() > kMaxTimedTranslationPayloadBytes) {
        return std::unexpected(std::string("The timed translation payload is too large."));
    }
    return {};
}

std::optional<float> transcript_duration(std::span<const config::Segment> segments, std::span<const config::Segment> cues) {
    std::optional<float> longest;
    // Total order: +0 ranks above -0.
    auto consider = [&](float end) {
        if (!std::isfinite(end) || end < 0) return;
        if (!longest || end > *longest || (end == *longest && std::signbit(*longest) && !std::signbit(end))) longest = end;
    };
    for (const auto& s : segments) consider(s.end);
    for (const auto& c : cues) consider(c.end);
    return longest;
}

std::string backend_in_use(const BackendPluginHostStatus& status) {
    if (!status.activated) return "cpu";
    const ActivatedBackendView& a = *status.activated;
    const bool accelerator = a.vendor == "hip" || a.vendor == "cuda" || a.vendor == "vulkan";
    if (accelerator && !trim_unicode_whitespace(a.device_target).empty() && a.host_abi_fingerprint == status.host_abi.fingerprint) {
        return a.vendor;
    }
    return "cpu";
}

namespace {

const InstalledBackendView* best_pack(std::span<const InstalledBackendView> installed, std::string_view vendor,
                                      std::string_view host_fingerprint) {
    const InstalledBackendView* unpinned = nullptr;
    const InstalledBackendView* first = nullptr;
    for (const auto& pack : installed) {
        if (pack.vendor != vendor) continue;
        if (!pack.host_abi_fingerprint.empty() && pack.host_abi_fingerprint == host_fingerprint) return &pack;
        if (!unpinned && pack.host_abi_fingerprint.empty()) unpinned = &pack;
        if (!first) first = &pack;
    }
    return unpinned ? unpinned : first;
}

}  // namespace

std::vector<KernelBackendEntry> kernel_backend_entries(const BackendPluginHostStatus& status,
                                                       std::span<const InstalledBackendView> installed, std::string_view in_use) {
    const std::string& host = status.host_abi.fingerprint;
    std::vector<KernelBackendEntry> entries;
    for (std::string_view name : {"cpu", "vulkan", "cuda", "hip"}) {
        KernelBackendEntry entry;
        entry.backend = std::string(name);
        bool any = false;
        bool current = false;
        for (const auto& pack : installed) {
            if (pack.vendor != name) continue;
            any = true;
            current = current || pack.host_abi_fingerprint.empty() || pack.host_abi_fingerprint == host;
        }
        if (const auto* best = best_pack(installed, name, host)) entry.installed_size_bytes = best->size_bytes;
        entry.needs_update = any && !current;
        entry.is_bundled_default = name == "cpu";
        entry.ready = name == "cpu" || name == in_use || current;
        if (name != "cpu") {
            entry.library_state = name == in_use ? "in_use" : current ? "installed" : any ? "needs_update" : "uninstalled";
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::filesystem::path> scan_recordings(const std::filesystem::path& folder, const RecordingPathCheck& accept) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return found;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!std::filesystem::is_regular_file(it->path(), type_ec)) continue;
        if (auto accepted = accept(it->path())) found.push_back(std::move(*accepted));
    }
    return found;
}

}  // namespace vestral::desktop
