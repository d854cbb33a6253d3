/*
 * Reads the CPU device's free and total memory through one probe function, which a thread-local
 * override can replace; the public readers differ only in which figures they return and when they
 * count a reading as absent.
 */
#include "memory_admission/host_readings.h"

#include <ggml-backend.h>

#include <utility>

namespace vestral::execution {

namespace {

std::optional<HostMemoryFigures> cpu_device_memory() {
    ggml_backend_dev_t device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (device == nullptr) return std::nullopt;
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    return HostMemoryFigures{free, total};
}

thread_local HostMemoryProbe t_probe;

std::optional<HostMemoryFigures> probe() { return t_probe ? t_probe() : cpu_device_memory(); }

}  // namespace

std::optional<HostMemoryFigures> host_physical_memory() { return probe(); }

std::optional<uint64_t> host_total_physical_memory() {
    auto figures = probe();
    if (!figures || figures->total == 0) return std::nullopt;
    return figures->total;
}

std::optional<uint64_t> host_available_physical_memory() {
    auto figures = probe();
    if (!figures) return std::nullopt;
    return figures->free;
}

// Saves the probe it displaces, so nested scopes unwind to the outer one if they end in reverse
// order on the thread that created them. An empty probe restores the device reading for the
// scope's duration.
ScopedHostMemoryProbe::ScopedHostMemoryProbe(HostMemoryProbe probe) : previous_(std::exchange(t_probe, std::move(probe))) {}

ScopedHostMemoryProbe::~ScopedHostMemoryProbe() { t_probe = std::move(previous_); }

}  // namespace vestral::execution
