#pragma once
// Per-thread state of the graph layer: the thread's lane device, its cache of live backends and the
// set of lifecycle-untracked backends. Used without locks by the owning thread only.
#include <ggml-backend.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ggml_runtime/backend_provider.h"
#include "ggml_runtime/cpu_graph.h"

namespace vestral::ggml_runtime {

struct ExactDevicePin {
    std::string stable_id;
    std::optional<std::string> physical_key;
    uint64_t device_index = 0;
    bool gpu_class = false;
    BackendProvider provider = BackendProvider::Unknown;
    bool operator==(const ExactDevicePin&) const = default;
};

enum class CoarseTarget : uint8_t { CpuOnly, Accelerated };

// Unset (monostate), a coarse target or an exact pin.
using LaneDevice = std::variant<std::monostate, CoarseTarget, ExactDevicePin>;

LaneDevice current_thread_graph_backend();
void set_thread_graph_backend(LaneDevice lane);
LaneDevice swap_thread_graph_backend(LaneDevice lane);

// Key of the per-thread backend cache; no stable id stands for the best backend.
struct BackendDeviceKey {
    std::optional<std::string> stable_id;
    std::optional<std::string> physical_key;
    BackendProvider provider = BackendProvider::Unknown;
    // Every key of the best backend is one key, whatever else it carries.
    bool operator==(const BackendDeviceKey& other) const {
        if (!stable_id || !other.stable_id) return !stable_id && !other.stable_id;
        return provider == other.provider && *stable_id == *other.stable_id && physical_key == other.physical_key;
    }
};
BackendDeviceKey backend_key_from_pin(const ExactDevicePin& pin);

// A cached backend, or none when absent or retired (a retired backend's entries are evicted).
SharedBackend thread_backend_cache_tls(const BackendDeviceKey& key);
void set_backend_cache_tls(const BackendDeviceKey& key, SharedBackend backend);
// Registers a fresh backend in the thread's cache under the key and returns its handle.
SharedBackend open_thread_affine_backend_handle(const BackendDeviceKey& key, ggml_backend_t backend);

// A backend that was lost or poisoned: evicted from the cache for good, and whatever it kept for
// itself, cached or not, is quarantined. Its users still hold it; the last one frees it.
void retire_backend(BackendHandle& backend);

void mark_lifecycle_untracked_backend(ggml_backend_t backend);
bool lifecycle_untracked_backend(ggml_backend_t backend);

}  // namespace vestral::ggml_runtime
