/*
 * Answers questions about a backend without computing a graph: traits are read from its
 * lower-cased name, and operator support is asked of the device with a throwaway node. A lane
 * profile joins both, so the backend must initialise first to supply the name. Coarse lanes become
 * exact pins by choosing among the live devices, while description ids come from a separate naming
 * scheme that touches no device.
 */
#include "ggml_runtime/backend_traits.h"

#include "ggml_runtime/device_selection.h"

#include <fmt/format.h>
#include <ggml-ext.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "common/text.h"

namespace vestral::ggml_runtime {

namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The CPU kind accepts either a CPU name or a CPU device type. The GPU kind needs a discrete or
// integrated GPU type and also rejects CPU and Metal names, so a Metal device of GPU type fits
// only the Metal kind.
bool device_fits(const EnumeratedDevice& d, GraphBackendKind kind) {
    BackendProvider p = parse_backend_provider(d.name);
    switch (kind) {
        case GraphBackendKind::Cpu: return p == BackendProvider::Cpu || d.type == GGML_BACKEND_DEVICE_TYPE_CPU;
        case GraphBackendKind::Metal: return p == BackendProvider::Metal;
        case GraphBackendKind::Gpu:
            return (d.type == GGML_BACKEND_DEVICE_TYPE_GPU || d.type == GGML_BACKEND_DEVICE_TYPE_IGPU) &&
                   p != BackendProvider::Cpu && p != BackendProvider::Metal;
    }
    return false;
}

// Runs of other ASCII characters become one dash, written only once another letter or digit
// follows, so no dash leads or trails: " Foo  (Bar) 9!" gives "foo-bar-9". Non-ASCII bytes vanish
// without separating, and a text with nothing left becomes "gpu".
std::string slug(std::string_view text) {
    std::string out;
    bool pending_separator = false;
    for (unsigned char c : text) {
        if (c >= 0x80) continue;
        if (std::isalnum(c)) {
            if (pending_separator && !out.empty()) out.push_back('-');
            pending_separator = false;
            out.push_back(static_cast<char>(std::tolower(c)));
        } else {
            pending_separator = true;
        }
    }
    return out.empty() ? "gpu" : out;
}

std::string trimmed_label(std::string_view text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    return std::string(text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1));
}

std::string display_name(const GpuDescriptionInput& d) {
    if (auto n = trimmed_label(d.name); !n.empty()) return n;
    if (auto n = trimmed_label(d.description); !n.empty()) return n;
    return "gpu";
}

}  // namespace

// Kinds other than Gpu get default traits whatever the name. "ROCm0" gives family 2 with
// known_gpu_api set; an unrecognised GPU name still gets family 1, with known_gpu_api false and
// not_vulkan true.
GpuBackendTraits gpu_backend_traits(GraphBackendKind kind, std::string_view backend_name) {
    if (kind != GraphBackendKind::Gpu) return GpuBackendTraits{};
    std::string lower = to_ascii_lower(backend_name);
    bool hip_like = contains(lower, "hip") || contains(lower, "rocm");
    bool is_vulkan = contains(lower, "vulkan");
    GpuBackendTraits t;
    t.family = hip_like ? 2 : 1;
    t.known_gpu_api = hip_like || contains(lower, "cuda") || contains(lower, "nvidia") || is_vulkan;
    t.is_vulkan = is_vulkan;
    t.not_vulkan = !is_vulkan;
    return t;
}

bool probe_argmax_first_on_device(ggml_backend_dev_t device) {
    if (device == nullptr) return false;
    // With no_alloc the context holds tensor metadata but no element data. It must outlive the
    // support query, because the node the device inspects lives in it.
    ggml_context* ctx = ggml_init(ggml_init_params{.mem_size = 16384, .mem_buffer = nullptr, .no_alloc = true});
    if (ctx == nullptr) return false;
    bool supported = false;
    if (ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 1)) {
        if (ggml_tensor* node = ggml_argmax_first(ctx, a)) supported = ggml_backend_dev_supports_op(device, node);
    }
    ggml_free(ctx);
    return supported;
}

bool device_supports_mul_mat_type(ggml_backend_dev_t device, ggml_type weight_type) {
    if (device == nullptr) return false;
    ggml_context* ctx = ggml_init(ggml_init_params{.mem_size = 16384, .mem_buffer = nullptr, .no_alloc = true});
    if (ctx == nullptr) return false;
    // Both tensors share ne0 = 256, as ggml_mul_mat requires, and 256 is a whole number of blocks
    // for quantised types with 32 or 256 elements per block.
    ggml_tensor* weight = ggml_new_tensor_2d(ctx, weight_type, 256, 32);
    ggml_tensor* activations = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 8);
    ggml_tensor* product = weight && activations ? ggml_mul_mat(ctx, weight, activations) : nullptr;
    const bool supported = product != nullptr && ggml_backend_dev_supports_op(device, product);
    ggml_free(ctx);
    return supported;
}

bool probe_argmax_first_on_backend(ggml_backend_t backend) {
    return probe_argmax_first_on_device(ggml_backend_get_device(backend));
}

bool lane_argmax_first_supported(const std::vector<EnumeratedDevice>& devices, std::string_view name,
                                 GraphBackendKind kind) {
    return std::any_of(devices.begin(), devices.end(), [&](const EnumeratedDevice& d) {
        return d.name == name && device_fits(d, kind) && probe_argmax_first_on_device(d.device);
    });
}

std::expected<LaneBackendProfile, GgmlCpuGraphError> init_lane_backend(GraphBackendKind kind) {
    std::expected<SharedBackend, GgmlCpuGraphError> backend =
        kind == GraphBackendKind::Cpu     ? init_cpu_backend()
        : kind == GraphBackendKind::Metal ? init_metal_backend()
                                          : init_gpu_backend_for_preference();
    if (!backend) return std::unexpected(backend.error());
    std::string name = ggml_backend_name((*backend)->get());
    return LaneBackendProfile{gpu_backend_traits(kind, name),
                              lane_argmax_first_supported(enumerate_backend_devices(), name, kind)};
}

// No choice is a success with an empty pin, and an exact pin passes through without a look at the
// live devices. Only a coarse target enumerates them.
std::expected<std::optional<ExactDevicePin>, ExecutionDeviceError> resolve_lane_device_pin(const LaneDevice& lane) {
    if (std::holds_alternative<std::monostate>(lane)) return std::nullopt;
    if (auto* pin = std::get_if<ExactDevicePin>(&lane)) return *pin;
    const auto active = active_accelerator_provider();
    const auto ordered = order_backend_devices(map_backend_devices(enumerate_backend_devices(), active), active);
    auto selected = std::get<CoarseTarget>(lane) == CoarseTarget::Accelerated
                        ? select_preferred_accelerated_device(ordered)
                        : std::expected<DeviceDescription, ExecutionDeviceError>(select_coarse_cpu_device(ordered));
    if (!selected) return std::unexpected(std::move(selected.error()));
    const DeviceDescription& d = *selected;
    return ExactDevicePin{d.stable_id, d.exactly_addressable ? std::optional<std::string>(d.physical_key) : std::nullopt, d.device_index,
                          d.gpu_class, d.provider};
}

// The first pass counts every base before an id is made, because even the first of several equal
// cards must carry the note and, if known, its PCI suffix. Numbered ids depend on input order.
std::vector<GpuDescriptionRecord> gpu_description_ids(const std::vector<GpuDescriptionInput>& descriptions) {
    std::vector<std::string> bases;
    std::map<std::string, size_t> base_counts;
    for (const auto& d : descriptions) {
        std::string base = fmt::format("{}:{}", backend_provider_label(d.provider), slug(display_name(d)));
        ++base_counts[base];
        bases.push_back(std::move(base));
    }
    std::vector<GpuDescriptionRecord> out;
    std::set<std::string> issued;
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < descriptions.size(); ++i) {
        const auto& d = descriptions[i];
        GpuDescriptionRecord record;
        record.display_name = display_name(d);
        size_t ordinal = ++seen[bases[i]];
        if (base_counts[bases[i]] < 2) {
            record.id = bases[i];
        } else {
            record.id = d.pci_id ? fmt::format("{}:{}", bases[i], slug(*d.pci_id))
                                 : (ordinal == 1 ? bases[i] : fmt::format("{}-{}", bases[i], ordinal));
            record.id_note = "duplicate GPU description; id suffix is not stable if cards are added or removed";
        }
        std::string candidate = record.id;
        // A generated id can equal another card's base: "X", "X" and "X 2" have bases ending in x,
        // x and x-2. The second card becomes x-2, so the third, though its base is unique, moves
        // on to x-2-2.
        for (size_t n = 2; issued.contains(candidate); ++n) candidate = fmt::format("{}-{}", record.id, n);
        record.id = candidate;
        issued.insert(candidate);
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace vestral::ggml_runtime
