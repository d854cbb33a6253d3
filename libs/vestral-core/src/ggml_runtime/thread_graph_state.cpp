/*
 * Keeps for each thread its lane device, a list of backends keyed by device, and a set of backends
 * marked untracked. Opening a handle gives it an owner lease and caches it; a lookup returns the
 * cached handle unless it was retired, in which case its entries are dropped on the spot.
 * Retirement and eviction both quarantine the private leases before the cache lets go of a handle.
 * Separate functions turn names into providers and back through one label table.
 */
#include "ggml_runtime/thread_graph_state.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text.h"

namespace vestral::ggml_runtime {

namespace {

struct ThreadGraphState {
    LaneDevice lane;
    // Searched in order, since keys are compared only for equality; one backend may sit under
    // several keys.
    std::vector<std::pair<BackendDeviceKey, SharedBackend>> cache;
    std::unordered_set<ggml_backend_t> untracked;
};

ThreadGraphState& state() {
    thread_local ThreadGraphState s;
    return s;
}

void quarantine_private_memory(const BackendHandle& backend) {
    memory_admission::quarantine_private_leases(backend.private_leases);
}

// Removes every entry on the backend; the memory the backend kept for itself is in an unknown
// state, so its private leases are quarantined.
void evict_backend(ggml_backend_t backend) {
    auto& cache = state().cache;
    // Quarantine runs before the erase, which may drop the last reference to a handle.
    for (const auto& [key, entry] : cache) {
        if (entry->get() == backend) quarantine_private_memory(*entry);
    }
    std::erase_if(cache, [&](const auto& entry) { return entry.second->get() == backend; });
}

// The order must follow the numeric values of BackendProvider, because both conversions index by
// them.
constexpr const char* kProviderLabels[] = {"cpu", "metal", "cuda", "hip", "vulkan", "accelerator", "unknown"};

}  // namespace

const char* backend_provider_label(BackendProvider provider) {
    // Any value above 6 is clamped to the "unknown" label.
    return kProviderLabels[std::min<size_t>(static_cast<size_t>(provider), 6)];
}

BackendProvider parse_backend_provider(std::string_view text) {
    std::string lower = to_ascii_lower(text);
    // Device names carry an index ("CUDA0", "Vulkan1"); the provider is the leading word.
    while (!lower.empty() && lower.back() >= '0' && lower.back() <= '9') lower.pop_back();
    // "CUDA0" has become "cuda" by now and matches index 2. The loop stops before "unknown", which
    // reaches the final return instead.
    for (size_t i = 0; i < 6; ++i) {
        if (lower == kProviderLabels[i]) return static_cast<BackendProvider>(i);
    }
    if (lower == "rocm") return BackendProvider::Hip;
    if (lower == "mtl") return BackendProvider::Metal;
    return BackendProvider::Unknown;
}

// Looser than parse_backend_provider: it accepts prefixes and, for some providers, fragments. The
// CPU test comes first, so "cpu-blas" is Cpu and not Accelerator.
BackendProvider classify_backend_provider(std::string_view name) {
    const std::string n = to_ascii_lower(trim_ascii(name));
    const std::string_view v = n;
    if (v.size() < 2) return BackendProvider::Unknown;
    if (v.starts_with("cpu")) return BackendProvider::Cpu;
    if (v.find("metal") != std::string_view::npos || v.starts_with("mtl")) return BackendProvider::Metal;
    if (v.starts_with("cuda")) return BackendProvider::Cuda;
    if (v.starts_with("hip") || v.starts_with("rocm")) return BackendProvider::Hip;
    if (v.starts_with("vulkan") || v.starts_with("vk")) return BackendProvider::Vulkan;
    if (v.find("blas") != std::string_view::npos || v.find("accel") != std::string_view::npos) return BackendProvider::Accelerator;
    return BackendProvider::Unknown;
}

LaneDevice current_thread_graph_backend() { return state().lane; }
void set_thread_graph_backend(LaneDevice lane) { state().lane = std::move(lane); }
// Hands back the previous lane, so a caller can restore it later.
LaneDevice swap_thread_graph_backend(LaneDevice lane) { return std::exchange(state().lane, std::move(lane)); }

BackendDeviceKey backend_key_from_pin(const ExactDevicePin& pin) {
    return BackendDeviceKey{pin.stable_id, pin.physical_key, pin.provider};
}

SharedBackend thread_backend_cache_tls(const BackendDeviceKey& key) {
    auto& cache = state().cache;
    auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& entry) { return entry.first == key; });
    if (it == cache.end()) return nullptr;
    // Eviction erases from the vector and invalidates `it`, so nothing may use the iterator
    // afterwards.
    if (it->second->retired) {
        evict_backend(it->second->get());
        return nullptr;
    }
    return it->second;
}

void set_backend_cache_tls(const BackendDeviceKey& key, SharedBackend backend) {
    auto& cache = state().cache;
    auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& entry) { return entry.first == key; });
    if (it != cache.end()) {
        // Replacing an entry releases only the cache's reference; other holders keep the old
        // handle alive.
        it->second = std::move(backend);
    } else {
        cache.emplace_back(key, std::move(backend));
    }
}

SharedBackend open_thread_affine_backend_handle(const BackendDeviceKey& key, ggml_backend_t backend) {
    auto handle = std::make_shared<BackendHandle>(backend);
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    const char* name = device != nullptr ? ggml_backend_dev_name(device) : ggml_backend_name(backend);
    // A key without a stable id stands for the best backend, so the provider is read from the
    // device name. A null name becomes empty text, which parses as Unknown.
    const BackendProvider provider = key.stable_id ? key.provider : parse_backend_provider(name != nullptr ? name : "");
    handle->owner_lease = new_backend_owner_lease_handle(key.stable_id.value_or(name != nullptr ? name : ""),
                                                         static_cast<uint8_t>(provider),
                                                         provider == BackendProvider::Metal ? 1 : 2);
    set_backend_cache_tls(key, handle);
    return handle;
}

void retire_backend(BackendHandle& backend) {
    backend.retired = true;
    // Pending leases would hold their domains' gates until a reconciliation that never comes.
    quarantine_private_memory(backend);
    // Must come last: if the cache held the last reference, the erase destroys the very handle
    // `backend` refers to.
    evict_backend(backend.get());
}

void mark_lifecycle_untracked_backend(ggml_backend_t backend) { state().untracked.insert(backend); }
bool lifecycle_untracked_backend(ggml_backend_t backend) { return state().untracked.contains(backend); }

}  // namespace vestral::ggml_runtime
