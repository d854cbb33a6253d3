/*
 * Turns the devices ggml has registered into an ordered list of candidates and opens one of them.
 * Enumeration fills the boot cell first, then each device is described, filtered by provider and
 * sorted. Routing tries the sorted candidates in turn, while an exact pin must match one device
 * and has no fallback. The current thread's lane device chooses between these paths, and the GPU
 * and Metal paths look in the thread's backend cache before they initialize anything. device_index
 * keeps a device's position in the enumerated list through filtering and sorting, which is how a
 * description leads back to its device handle.
 */
#include "ggml_runtime/backend_choice.h"

#include <fmt/format.h>
#include <ggml-ext.h>

#include <algorithm>
#include <cstdlib>

#include "common/text.h"
#include "ggml_runtime/backend_boot.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::ggml_runtime {

namespace {

// Lower ranks sort first: discrete GPU, accelerator, integrated GPU, then the rest, CPU included.
int type_rank(enum ggml_backend_dev_type type) {
    switch (type) {
        case GGML_BACKEND_DEVICE_TYPE_GPU: return 0;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL: return 1;
        case GGML_BACKEND_DEVICE_TYPE_IGPU: return 2;
        default: return 3;
    }
}

GgmlCpuGraphError device_error(ExecutionDeviceErrorKind kind, std::string detail) {
    return graph_error::execution_device(ExecutionDeviceError{kind, std::move(detail)});
}

// The cache is asked before initializing, so a repeated pin on the same thread reuses the open
// backend. The raw backend from a fresh initialization goes straight into a handle under the same
// key.
std::expected<SharedBackend, GgmlCpuGraphError> exact_pin_backend(const ExactDevicePin& pin) {
    BackendDeviceKey key = backend_key_from_pin(pin);
    if (auto cached = thread_backend_cache_tls(key)) return cached;
    auto raw = init_gpu_backend_exact(pin);
    if (!raw) return std::unexpected(raw.error());
    return open_thread_affine_backend_handle(key, *raw);
}

}  // namespace

// Null strings from ggml become empty ones, since building a std::string from null is undefined. A
// null device id leaves pci_id unset, which later makes the device not exactly addressable.
EnumeratedDevice read_backend_device(ggml_backend_dev_t dev) {
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(dev, &props);
    EnumeratedDevice d;
    d.device = dev;
    d.name = props.name ? props.name : "";
    d.description = props.description ? props.description : "";
    d.type = props.type;
    if (props.device_id != nullptr) d.pci_id = props.device_id;
    d.pci_vendor_id = ggml_backend_dev_pci_vendor_id(dev);
    return d;
}

// A null device gives an empty description. Only CPU and GPU types keep their own label, so an
// integrated GPU is reported as "accel". A PCI vendor id of 0 is treated as not reported.
BackendDeviceDescription describe_device_properties(ggml_backend_dev_t dev) {
    if (dev == nullptr) return {};
    EnumeratedDevice d = read_backend_device(dev);
    const char* type = d.type == GGML_BACKEND_DEVICE_TYPE_CPU ? "cpu" : d.type == GGML_BACKEND_DEVICE_TYPE_GPU ? "gpu" : "accel";
    std::optional<uint32_t> vendor;
    if (d.pci_vendor_id != 0) vendor = d.pci_vendor_id;
    return {std::move(d.name), std::move(d.description), type, std::move(d.pci_id), vendor};
}

// Sets the default only when neither variable exists; one that is set to an empty value still
// counts as the user's choice. It must run before ggml is first asked for devices or a backend,
// which is why enumeration and CPU initialization both call it.
void default_vulkan_float_controls_env() {
    if (std::getenv("GGML_VK_DISABLE_FLOAT_CONTROLS_PATCH") != nullptr) return;
    if (std::getenv("GGML_VK_ENABLE_FLOAT_CONTROLS_PATCH") != nullptr) return;
    ::setenv("GGML_VK_DISABLE_FLOAT_CONTROLS_PATCH", "1", 0);
}

// Positions in the result serve as device_index, and null devices are skipped, so an index here
// can differ from ggml's own. For example, if ggml's device 0 is null, its device 1 is listed at
// 0.
std::vector<EnumeratedDevice> enumerate_backend_devices() {
    default_vulkan_float_controls_env();
    // The devices listed are those of the verified backends.
    backend_activation_cell();
    std::vector<EnumeratedDevice> out;
    size_t count = ggml_backend_dev_count();
    for (size_t i = 0; i < count; ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (dev == nullptr) continue;
        out.push_back(read_backend_device(dev));
    }
    return out;
}

// The booted pack's provider wins. Otherwise the first listed device that is not CPU, by both
// provider and type, decides. enumerate_backend_devices fills the boot cell, so this call can
// trigger the boot when nothing else has; route_gpu_backend enumerates before it gets here.
std::optional<BackendProvider> active_accelerator_provider() {
    if (auto booted = activated_provider()) return booted;
    // Without a booted pack, an accelerator device registered in this process stands for one.
    for (const auto& d : enumerate_backend_devices()) {
        BackendProvider p = parse_backend_provider(d.name);
        if (p != BackendProvider::Cpu && d.type != GGML_BACKEND_DEVICE_TYPE_CPU) return p;
    }
    return std::nullopt;
}

// An id without a case, including 0, gives kUnknownDeviceClass.
uint8_t device_class_of_pci_vendor(uint32_t pci_vendor_id) {
    switch (pci_vendor_id) {
        case 0x106b: return 0;
        case 0x10de: return 1;
        case 0x1002: return 2;
        case 0x8086: return 3;
    }
    return kUnknownDeviceClass;
}

// index must be the device's position in the enumerated list, because init_pinned_device_backend
// uses it to get back to the handle. A device ends up either exactly addressable with a physical
// key or with a text saying why it is not.
DeviceDescription describe_backend_device(uint64_t index, const EnumeratedDevice& device) {
    DeviceDescription d;
    d.provider = parse_backend_provider(device.name);
    d.stable_id = device.name;
    d.description = device.description;
    d.type = device.type;
    d.device_index = index;
    // Covers integrated GPUs and accelerators too, not only the GPU type.
    d.gpu_class = d.provider != BackendProvider::Cpu && device.type != GGML_BACKEND_DEVICE_TYPE_CPU;
    // Metal devices get class 0 whatever vendor id they report.
    d.device_class = d.provider == BackendProvider::Metal ? 0 : device_class_of_pci_vendor(device.pci_vendor_id);
    bool pci_provider = d.provider == BackendProvider::Cuda || d.provider == BackendProvider::Hip ||
                        d.provider == BackendProvider::Vulkan;
    // Trimmed and lowercased because pins compare this key as plain text: " 0000:0A:00.0" becomes
    // "0000:0a:00.0". An id of only blanks counts as none.
    std::string pci = device.pci_id ? to_ascii_lower(trim_ascii(*device.pci_id)) : std::string();
    if (pci_provider && !pci.empty()) {
        d.exactly_addressable = true;
        d.physical_key = pci;
    } else if (d.provider == BackendProvider::Metal) {
        d.not_addressable = "Metal has no PCI/UUID identity; Exact pin uses the public GPU id";
    } else if (d.provider == BackendProvider::Accelerator || d.provider == BackendProvider::Unknown) {
        d.not_addressable = "provider does not expose a stable Exact device identity";
    } else if (d.provider == BackendProvider::Cpu) {
        d.not_addressable = "CPU is selected by the coarse cpu target, not by Exact device pin";
    } else {
        d.not_addressable =
            "backend did not report a PCI device_id; Exact by physical key is unavailable (stable_id Exact may still work)";
    }
    return d;
}

// Keeps CPU devices whatever the filter, plus those of the filter's provider; with no filter only
// CPU devices remain. The index is taken before filtering. With devices CUDA, Vulkan, CPU and a
// Vulkan filter, the results are at positions 0 and 1 but carry the indexes 1 and 2.
std::vector<DeviceDescription> map_backend_devices(const std::vector<EnumeratedDevice>& devices,
                                                   std::optional<BackendProvider> filter) {
    std::vector<DeviceDescription> out;
    for (size_t i = 0; i < devices.size(); ++i) {
        DeviceDescription d = describe_backend_device(i, devices[i]);
        if (d.provider != BackendProvider::Cpu && d.provider != filter) continue;
        out.push_back(std::move(d));
    }
    return out;
}

// When the active provider has a device of GPU class, its devices come first; type rank and then
// device_index settle the rest. For Vulkan active and the list CPU (0), integrated Vulkan (1),
// discrete Vulkan (2), the order is 2, 1, 0.
std::vector<DeviceDescription> order_backend_devices(std::vector<DeviceDescription> descriptions,
                                                     std::optional<BackendProvider> active) {
    bool active_gpu = active && std::any_of(descriptions.begin(), descriptions.end(), [&](const auto& d) {
                          return d.provider == *active && d.gpu_class;
                      });
    std::stable_sort(descriptions.begin(), descriptions.end(), [&](const auto& a, const auto& b) {
        if (active_gpu) {
            bool a_other = a.provider != *active;
            bool b_other = b.provider != *active;
            // Reached as a tie when both or neither belong to the active provider, so the type
            // rank below decides. Equal pairs must not return true here, or the comparison would
            // stop being a strict ordering.
            if (a_other != b_other) return !a_other;
        }
        if (type_rank(a.type) != type_rank(b.type)) return type_rank(a.type) < type_rank(b.type);
        return a.device_index < b.device_index;
    });
    return descriptions;
}

// Does not use the thread's backend cache: each successful call initializes a new CPU backend
// owned by the returned handle.
std::expected<SharedBackend, GgmlCpuGraphError> init_cpu_backend() {
    default_vulkan_float_controls_env();
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (backend == nullptr) {
        note_stage_failure("CPU backend initialization returned null", "cpu-backend/init");
        return std::unexpected(graph_error::simple(GraphErrorKind::CpuBackendUnavailable));
    }
    return std::make_shared<BackendHandle>(backend);
}

std::expected<SharedBackend, GgmlCpuGraphError> init_metal_backend() {
    LaneDevice lane = current_thread_graph_backend();
    // A Metal pin goes to the exact path; a pin for another provider is ignored here and the best
    // backend is tried.
    if (auto* pin = std::get_if<ExactDevicePin>(&lane); pin && pin->provider == BackendProvider::Metal) {
        return exact_pin_backend(*pin);
    }
    // The default key stands for the best backend, kept apart from the keys made from pins.
    BackendDeviceKey best{};
    if (auto cached = thread_backend_cache_tls(best)) return cached;
    ggml_backend_t backend = ggml_backend_init_best();
    if (backend == nullptr) {
        note_stage_failure("best backend initialization returned null", "metal-backend/init");
        return std::unexpected(graph_error::backend_unavailable(GraphErrorKind::MetalBackendUnavailable, "<none>"));
    }
    std::string name = ggml_backend_name(backend) ? ggml_backend_name(backend) : "";
    std::string lower = to_ascii_lower(name);
    // ggml's best backend need not be Metal, so the name is checked without regard to case: "MTL0"
    // passes and "CPU" does not.
    if (lower.find("metal") == std::string::npos && !(lower.size() > 2 && lower.starts_with("mtl"))) {
        // No handle owns the backend yet, so it is freed by hand. The name was copied into a
        // string above and can still be used in the messages below.
        ggml_backend_free(backend);
        note_stage_failure(fmt::format("best backend resolved to {} instead of Metal", name), "metal-backend/init");
        return std::unexpected(graph_error::backend_unavailable(GraphErrorKind::MetalBackendUnavailable, name));
    }
    return open_thread_affine_backend_handle(best, backend);
}

std::expected<SharedBackend, GgmlCpuGraphError> init_gpu_backend_for_preference() {
    LaneDevice lane = current_thread_graph_backend();
    // A CPU-only lane gets an error here, not a GPU backend and not a quiet switch to CPU.
    if (auto* coarse = std::get_if<CoarseTarget>(&lane); coarse && *coarse == CoarseTarget::CpuOnly) {
        return std::unexpected(device_error(ExecutionDeviceErrorKind::DeviceNotFound,
                                            "internal: gpu backend requested under CpuOnly preference"));
    }
    // A failing pin returns its error; routing to some other device happens only for lanes without
    // a pin.
    if (auto* pin = std::get_if<ExactDevicePin>(&lane)) return exact_pin_backend(*pin);
    return route_gpu_backend();
}

std::expected<SharedBackend, GgmlCpuGraphError> route_gpu_backend() { return route_gpu_backend_over(enumerate_backend_devices()); }

// Walks the candidates in order and returns the first that is cached or initializes. A failed
// candidate only records its error, so the caller sees the last candidate's error when all of them
// fail.
std::expected<SharedBackend, GgmlCpuGraphError> route_gpu_backend_over(const std::vector<EnumeratedDevice>& devices) {
    auto active = active_accelerator_provider();
    auto ordered = order_backend_devices(map_backend_devices(devices, active), active);
    if (ordered.empty()) {
        note_stage_failure("no accelerated device is available", "gpu-backend/route");
        return std::unexpected(device_error(ExecutionDeviceErrorKind::AcceleratedUnavailable, ""));
    }
    std::optional<GgmlCpuGraphError> last;
    for (const auto& d : ordered) {
        // Carries the physical key only for an exactly addressable device, which is the pairing
        // init_pinned_device_backend demands when it looks for the match.
        ExactDevicePin candidate{d.stable_id,
                                 d.exactly_addressable ? std::optional<std::string>(d.physical_key) : std::nullopt,
                                 d.device_index, d.gpu_class, d.provider};
        BackendDeviceKey key = backend_key_from_pin(candidate);
        if (auto cached = thread_backend_cache_tls(key)) return cached;
        auto raw = init_pinned_device_backend(devices, candidate);
        if (raw) return open_thread_affine_backend_handle(key, *raw);
        last = raw.error();
    }
    // The list is not empty and each pass either returns or sets last, so last holds a value here.
    note_stage_failure(last->to_string(), "gpu-backend/init");
    return std::unexpected(*last);
}

std::expected<ggml_backend_t, GgmlCpuGraphError> init_gpu_backend_exact(const ExactDevicePin& pin) {
    auto backend = init_pinned_device_backend(enumerate_backend_devices(), pin);
    if (!backend) note_stage_failure(backend.error().to_string(), "gpu-backend/exact-init");
    return backend;
}

// devices must be the list the descriptions are made from, since the match's index is used on it.
// Provider and stable id must both match; the pin's own device_index is not compared, so a pin
// still works after the list order changes.
std::expected<ggml_backend_t, GgmlCpuGraphError> init_pinned_device_backend(const std::vector<EnumeratedDevice>& devices,
                                                                           const ExactDevicePin& pin) {
    const char* provider = backend_provider_label(pin.provider);
    auto descriptions = map_backend_devices(devices, active_accelerator_provider());
    auto match = std::find_if(descriptions.begin(), descriptions.end(), [&](const DeviceDescription& d) {
        if (d.provider != pin.provider || d.stable_id != pin.stable_id) return false;
        // A pin without a physical key matches only a device that has none. If the device does
        // report a PCI id, such a pin ends in DeviceNotFound.
        if (!pin.physical_key) return !d.exactly_addressable;
        return d.exactly_addressable && d.physical_key == *pin.physical_key;
    });
    if (match == descriptions.end() || match->device_index >= devices.size()) {
        std::string isolation = pin.physical_key
                                    ? fmt::format("{}/{}/pci:{}", provider, pin.stable_id, *pin.physical_key)
                                    : fmt::format("{}/{}", provider, pin.stable_id);
        return std::unexpected(device_error(
            ExecutionDeviceErrorKind::DeviceNotFound,
            fmt::format("provider={} stable_id={} isolation_key={}", provider, pin.stable_id, isolation)));
    }
    // Uses the index in the full list, not the match's position among the filtered descriptions.
    // The returned backend is raw, and the caller must put it in a handle or free it.
    ggml_backend_t backend = ggml_backend_dev_init(devices[match->device_index].device, nullptr);
    if (backend == nullptr) {
        return std::unexpected(device_error(ExecutionDeviceErrorKind::InitFailed,
                                            fmt::format("provider={} stable_id={} backend=device", provider, pin.stable_id)));
    }
    return backend;
}

}  // namespace vestral::ggml_runtime
