/*
 * Turns a requested target into one device description by filtering the list it is given, keeping
 * no state between calls. Coarse targets take the first entry of the right class, so list order
 * decides preference, while Exact targets gather every match and demand exactly one. Description
 * ids are derived afresh from the same list for matching and for the targets named in not-found
 * messages, so an id printed there can be requested back while the list is unchanged.
 */
#include "ggml_runtime/device_selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vestral::ggml_runtime {

namespace {

constexpr const char* kCpuExactReason = "CPU is selected by the coarse cpu target, not by Exact device pin";
constexpr const char* kSharedDescriptionNote = "duplicate GPU description; id suffix is not stable if cards are added or removed";

// Narrower than gpu_class alone: a gpu_class device whose ggml type is neither GPU nor IGPU can
// still be picked by the accelerated target, but gets no description id.
bool gpu_type(const DeviceDescription& d) {
    return d.gpu_class && (d.type == GGML_BACKEND_DEVICE_TYPE_GPU || d.type == GGML_BACKEND_DEVICE_TYPE_IGPU);
}

// Blank text gives an empty view, which gpu_description_ids uses to fall back to the stable id.
// The result points into the argument's storage and must not outlive it.
std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::string shown(const DeviceTarget& t) {
    if (t.kind == DeviceTarget::Kind::ExactStableId && t.provider) return std::string(backend_provider_label(*t.provider)) + ":" + t.value;
    return t.value;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
    return out;
}

}  // namespace

DeviceDescription synthetic_cpu_device() {
    DeviceDescription d;
    d.provider = BackendProvider::Cpu;
    d.stable_id = "CPU";
    d.not_addressable = kCpuExactReason;
    return d;
}

std::string gpu_description_slug(std::string_view text) {
    std::string slug;
    // A separator is only remembered here and written before the next kept character, so the ends
    // never carry a dash and runs collapse: "Card (TM)  X-200 " becomes "card-tm-x-200".
    bool separator = false;
    for (unsigned char ch : text) {
        // Skipped without marking a separator, so the characters on both sides of a non-ASCII
        // letter join up.
        if (ch >= 0x80) continue;
        if (std::isalnum(ch)) {
            if (separator && !slug.empty()) slug += '-';
            separator = false;
            slug += static_cast<char>(std::tolower(ch));
        } else {
            separator = true;
        }
    }
    return slug.empty() ? "gpu" : slug;
}

std::vector<GpuDescriptionId> gpu_description_ids(const std::vector<DeviceDescription>& descriptions) {
    std::vector<GpuDescriptionId> ids;
    // Keyed by the id before any suffix, provider label included, so equal descriptions under
    // different providers do not count as shared.
    std::map<std::string, uint64_t> counts;
    for (const auto& d : descriptions) {
        if (!gpu_type(d)) continue;
        const std::string_view text = trimmed(d.description).empty() ? trimmed(d.stable_id) : trimmed(d.description);
        ids.push_back({std::string(backend_provider_label(d.provider)) + ":" + gpu_description_slug(text), d.device_index, d.stable_id, std::nullopt});
        ++counts[ids.back().id];
    }
    // A second pass is needed because the first of two twins is not known to be shared until the
    // whole list has been seen. Twins "cuda:x" with ordinals 0 and 2 become "cuda:x-0" and
    // "cuda:x-2", after which plain "cuda:x" names neither.
    for (auto& entry : ids) {
        if (counts[entry.id] < 2) continue;
        entry.id += "-" + std::to_string(entry.ordinal);
        entry.note = kSharedDescriptionNote;
    }
    return ids;
}

DeviceDescription select_coarse_cpu_device(const std::vector<DeviceDescription>& descriptions) {
    auto cpu = std::ranges::find_if(descriptions, [](const DeviceDescription& d) { return !d.gpu_class; });
    return cpu != descriptions.end() ? *cpu : synthetic_cpu_device();
}

std::expected<DeviceDescription, ExecutionDeviceError> select_preferred_accelerated_device(const std::vector<DeviceDescription>& descriptions) {
    auto accelerated = std::ranges::find_if(descriptions, [](const DeviceDescription& d) { return d.gpu_class; });
    if (accelerated == descriptions.end()) return std::unexpected(ExecutionDeviceError{ExecutionDeviceErrorKind::AcceleratedUnavailable});
    return *accelerated;
}

std::vector<std::string> list_available_execution_targets(const std::vector<DeviceDescription>& descriptions) {
    std::vector<std::string> targets{"auto", "cpu"};
    if (std::ranges::any_of(descriptions, [](const DeviceDescription& d) { return d.gpu_class; })) targets.push_back("accelerated");
    for (auto& entry : gpu_description_ids(descriptions)) targets.push_back(std::move(entry.id));
    return targets;
}

std::expected<DeviceDescription, ExecutionDeviceError> select_execution_target_device(const DeviceTarget& target,
                                                                                     const std::vector<DeviceDescription>& descriptions) {
    using K = DeviceTarget::Kind;
    switch (target.kind) {
        case K::Cpu: return select_coarse_cpu_device(descriptions);
        case K::Accelerated: return select_preferred_accelerated_device(descriptions);
        case K::Auto: {
            auto accelerated = select_preferred_accelerated_device(descriptions);
            // Only the absence of an accelerator falls back to the CPU; an error of another kind
            // would be passed on to the caller.
            if (!accelerated && accelerated.error().kind == ExecutionDeviceErrorKind::AcceleratedUnavailable) return select_coarse_cpu_device(descriptions);
            return accelerated;
        }
        case K::ExactPhysicalKey:
        case K::ExactDescriptionId:
        case K::ExactStableId: break;
    }
    const auto ids = gpu_description_ids(descriptions);
    std::vector<const DeviceDescription*> candidates;
    for (const auto& d : descriptions) {
        bool match = false;
        if (target.kind == K::ExactPhysicalKey) {
            match = d.exactly_addressable && d.physical_key == target.value;
        } else if (target.kind == K::ExactDescriptionId) {
            // The ids skip non-GPU devices, so positions in the two lists do not line up; ordinal
            // and stable id tie an entry back to its own description.
            match = std::ranges::any_of(ids, [&](const GpuDescriptionId& e) {
                return e.id == target.value && e.ordinal == d.device_index && e.stable_id == d.stable_id;
            });
        } else {
            // Without a provider, the same stable id under two providers matches twice and is
            // rejected below as ambiguous.
            match = d.stable_id == target.value && (!target.provider || d.provider == *target.provider);
        }
        if (match) candidates.push_back(&d);
    }
    const std::string available = joined(list_available_execution_targets(descriptions), ", ");
    const auto not_found = [](std::string detail) { return std::unexpected(ExecutionDeviceError{ExecutionDeviceErrorKind::DeviceNotFound, std::move(detail)}); };
    if (candidates.empty()) return not_found(fmt::format("execution_target {} was not found. Available devices: {}", shown(target), available));
    if (candidates.size() > 1) {
        std::vector<std::string> ordinals;
        for (const auto* d : candidates) ordinals.push_back(std::to_string(d->device_index));
        return not_found(fmt::format("execution_target {} matched {} devices (ordinals {}); Exact requires a unique target. Available devices: {}",
                                     shown(target), candidates.size(), joined(ordinals, ","), available));
    }
    const DeviceDescription& d = *candidates.front();
    const auto not_addressable = [](std::string detail) {
        return std::unexpected(ExecutionDeviceError{ExecutionDeviceErrorKind::NotAddressable, std::move(detail)});
    };
    // Checked after the match, so pinning a listed CPU reports why it cannot be pinned instead of
    // claiming it was not found.
    if (d.provider == BackendProvider::Cpu) return not_addressable(fmt::format("provider=cpu stable_id={} reason={}", d.stable_id, d.not_addressable));
    // A physical key is exempt: its match already required exactly_addressable, which the other
    // two Exact forms do not test.
    if (target.kind != K::ExactPhysicalKey && (d.provider == BackendProvider::Accelerator || d.provider == BackendProvider::Unknown)) {
        return not_addressable(fmt::format("provider={} does not support Exact selection (stable_id={})", backend_provider_label(d.provider), d.stable_id));
    }
    return d;
}

}  // namespace vestral::ggml_runtime
