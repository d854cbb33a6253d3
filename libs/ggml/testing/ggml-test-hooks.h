// Test-only devices for exercising failure paths and accelerator-only paths on a machine without
// an accelerator. A test device computes with the CPU kernels but reports the identity it is
// configured with (name such as "CUDA0" or "Vulkan0", device type, memory heap) and answers the
// memory interface from its configuration. Faults make its backend, buffers and memory interface
// fail on request. Linked only into test binaries.
#pragma once

#include "ggml-backend.h"
#include "ggml-ext.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_test_device;

struct ggml_test_device_config {
    const char * name;        // device, backend and registration name, e.g. "CUDA0"
    const char * description; // NULL: same as name
    enum ggml_backend_dev_type type;
    bool host_buffers;        // buffers report host memory (a CPU-like device)
    bool register_front;      // found before every other device of its type (shadows the CPU)
    uint64_t memory_total;    // device heap; allocations beyond it fail
    uint32_t memory_kind;     // enum ggml_backend_memory_kind of the heap
    uint8_t device_uuid[16];
    uint32_t pci_vendor_id;
    const char * device_id;     // physical location, NULL for none
    size_t max_buffer_size;     // 0: unbounded
    uint64_t graph_private_bytes; // quoted for GRAPH_PRIVATE requests
    uint32_t quote_flags;         // written into every quote token
    uint32_t item_confidence_flags; // 0: exact (GGML_QUOTE_ITEM_EXACT_SIZED)
    const char * device_target;   // answered through GGML_BACKEND_DEV_TARGET_PROC, NULL for none
    const char * driver_version;  // answered through GGML_BACKEND_DEV_DRIVER_PROC, NULL for none
    bool no_devices;              // the registration lists no device
};

struct ggml_test_faults {
    int32_t compute_status;     // non-zero: computes return it (device lost, poisoned, ...)
    uint32_t computes_before_fault; // successful computes before compute_status applies
    int32_t tensor_get_status;  // non-zero: reads of this device's buffers return it
    bool override_capability;   // report the capability below instead of the CPU's
    uint32_t capability_mechanism;
    uint32_t capability_granularity;
    int32_t buffer_free_status; // non-zero: buffer frees fail (the buffer is kept until destroy)
    int32_t backend_free_status; // non-zero: backend frees fail (the backend is kept until destroy)
    bool fail_buffer_alloc;     // buffer allocations return NULL
    int32_t quote_status;       // non-zero: the memory interface's quote fails with it
    uint32_t quotes_before_fault; // quote calls (each pass counts) that succeed before quote_status applies
    int32_t reserve_status;     // non-zero: reserve_private fails with it
    uint32_t reserves_before_fault; // reserve_private calls that succeed before reserve_status applies
    int32_t stats_status;       // non-zero: get_stats fails with it
    uint32_t stats_before_fault; // get_stats calls (each pass counts) that succeed before stats_status applies
    int32_t trim_status;        // non-zero: trim fails with it
    uint32_t extra_quote_items; // reported beyond the first pass's count on the second pass
    uint64_t refused_types;     // bit t set: ops reading or writing ggml type t are unsupported
    bool fail_backend_init;     // backend initialisation returns NULL
    int64_t stats_generation_skew; // added to the generation get_stats reports (quotes keep the true one)
    uint32_t skewed_stats_calls; // get_stats calls the skew applies to, from when it is set (0: every call)
    uint32_t device_health;     // health get_stats reports while the device is not lost (0 healthy)
    uint32_t compute_failure;   // 1: computes abort the process, 2: computes never return, 3: the result's first value is NaN,
                                // 4: computes close every descriptor (standard output and error onto /dev/null), then never return,
                                // 5: the first compute leaves a process behind that holds standard error open
};

struct ggml_test_device_counters {
    uint64_t computes;
    uint64_t tensor_gets;
    uint64_t buffers_live;
    uint64_t bytes_live;
    uint64_t lifecycle_observations;
};

// Creates and registers a device; NULL for an invalid configuration.
struct ggml_test_device * ggml_test_device_create(const struct ggml_test_device_config * config);
// Unregisters the device and releases everything it kept, failed frees included. Backends and
// buffers of the device may only be freed afterwards; the device's memory goes with the last of them.
void ggml_test_device_destroy(struct ggml_test_device * device);

ggml_backend_dev_t ggml_test_device_get(struct ggml_test_device * device);
void ggml_test_device_set_faults(struct ggml_test_device * device, const struct ggml_test_faults * faults);
struct ggml_test_device_counters ggml_test_device_get_counters(struct ggml_test_device * device);
// Marks the device lost (stats report health "lost", computes return GGML_STATUS_DEVICE_LOST).
void ggml_test_device_set_lost(struct ggml_test_device * device, bool lost);

// Gives the device's backends a graph lifecycle interface whose observations follow the script;
// the last entry repeats. statuses may be NULL (all succeed). n = 0 removes the interface.
void ggml_test_device_set_lifecycle_script(struct ggml_test_device * device,
                                           const struct ggml_backend_graph_lifecycle_observation_v1 * observations,
                                           const int32_t * statuses, size_t n);

// Switches the CPU device's host-pointer import capability (on by default), so a test can cover
// the path of a device that cannot wrap host memory.
void ggml_test_cpu_set_host_ptr_import(bool enabled);

#ifdef __cplusplus
}
#endif
