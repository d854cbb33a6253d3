// Interfaces a backend implements. Exported from ggml-base for backend and test-hook libraries.
#pragma once

#include "ggml-backend.h"
#include "ggml-ext.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_BACKEND_API_VERSION 1

struct ggml_backend_buffer_type_i {
    const char * (*get_name)(ggml_backend_buffer_type_t buft);
    ggml_backend_buffer_t (*alloc_buffer)(ggml_backend_buffer_type_t buft, size_t size); // NULL on failure
    size_t (*get_alignment)(ggml_backend_buffer_type_t buft);
    size_t (*get_max_size)(ggml_backend_buffer_type_t buft);                                       // optional
    size_t (*get_alloc_size)(ggml_backend_buffer_type_t buft, const struct ggml_tensor * tensor); // optional
    bool (*is_host)(ggml_backend_buffer_type_t buft);                                              // optional
};

struct ggml_backend_buffer_type {
    struct ggml_backend_buffer_type_i iface;
    ggml_backend_dev_t device;
    void * context;
};

struct ggml_backend_buffer_i {
    // 0 when the memory was released; the buffer record is freed by the caller either way.
    int32_t (*free_buffer)(ggml_backend_buffer_t buffer);
    void * (*get_base)(ggml_backend_buffer_t buffer);
    enum ggml_status (*init_tensor)(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor); // optional
    enum ggml_status (*memset_tensor)(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, uint8_t value,
                                      size_t offset, size_t size);
    enum ggml_status (*set_tensor)(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor, const void * data,
                                   size_t offset, size_t size);
    enum ggml_status (*get_tensor)(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor, void * data,
                                   size_t offset, size_t size);
    void (*clear)(ggml_backend_buffer_t buffer, uint8_t value);
};

struct ggml_backend_buffer {
    struct ggml_backend_buffer_i iface;
    ggml_backend_buffer_type_t buft;
    void * context;
    size_t size;
    enum ggml_backend_buffer_usage usage;
};

GGML_API ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_buffer_type_t buft,
                                                        struct ggml_backend_buffer_i iface, void * context,
                                                        size_t size);

// What a compute call may carry besides the graph.
struct ggml_backend_compute_control {
    ggml_abort_callback abort_callback;
    void * abort_callback_data;
    struct ggml_graph_cancellation_capability * capability; // filled by the backend; never NULL
};

struct ggml_backend_i {
    const char * (*get_name)(ggml_backend_t backend);
    // 0 when the backend's resources were released; the backend record is freed by the caller.
    int32_t (*free)(ggml_backend_t backend);
    void (*synchronize)(ggml_backend_t backend); // optional
    enum ggml_status (*graph_compute)(ggml_backend_t backend, struct ggml_cgraph * cgraph,
                                      const struct ggml_backend_compute_control * control);
    int32_t (*set_n_threads)(ggml_backend_t backend, int n_threads); // optional
    const struct ggml_backend_memory_api_v1 * (*memory_api)(ggml_backend_t backend); // optional
    const struct ggml_backend_graph_lifecycle_api_v1 * (*lifecycle_api)(ggml_backend_t backend); // optional
};

struct ggml_backend {
    struct ggml_backend_i iface;
    ggml_backend_dev_t device;
    void * context;
};

struct ggml_backend_device_i {
    const char * (*get_name)(ggml_backend_dev_t dev);
    const char * (*get_description)(ggml_backend_dev_t dev);
    void (*get_memory)(ggml_backend_dev_t dev, size_t * free, size_t * total);
    enum ggml_backend_dev_type (*get_type)(ggml_backend_dev_t dev);
    void (*get_props)(ggml_backend_dev_t dev, struct ggml_backend_dev_props * props);
    ggml_backend_t (*init_backend)(ggml_backend_dev_t dev, const char * params);
    ggml_backend_buffer_type_t (*get_buffer_type)(ggml_backend_dev_t dev);
    ggml_backend_buffer_type_t (*get_host_buffer_type)(ggml_backend_dev_t dev); // optional
    ggml_backend_buffer_t (*buffer_from_host_ptr)(ggml_backend_dev_t dev, void * ptr, size_t size,
                                                  size_t max_tensor_size); // optional
    bool (*supports_op)(ggml_backend_dev_t dev, const struct ggml_tensor * op);
    bool (*supports_buft)(ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft);
    uint32_t (*pci_vendor_id)(ggml_backend_dev_t dev); // optional
};

struct ggml_backend_device {
    struct ggml_backend_device_i iface;
    ggml_backend_reg_t reg;
    void * context;
};

struct ggml_backend_reg_i {
    const char * (*get_name)(ggml_backend_reg_t reg);
    size_t (*get_device_count)(ggml_backend_reg_t reg);
    ggml_backend_dev_t (*get_device)(ggml_backend_reg_t reg, size_t index);
    void * (*get_proc_address)(ggml_backend_reg_t reg, const char * name); // optional
};

struct ggml_backend_reg {
    int api_version;
    struct ggml_backend_reg_i iface;
    void * context;
};

// Removes a registration from the registry (no effect when it is not registered).
GGML_API void ggml_backend_unregister(ggml_backend_reg_t reg);
// Registers in front of every other registration, so device look-ups by type find it first.
GGML_API void ggml_backend_register_front(ggml_backend_reg_t reg);

// Host-memory buffer of the CPU buffer type's layout, usable by other host buffer types.
GGML_API ggml_backend_buffer_t ggml_backend_host_buffer_alloc(ggml_backend_buffer_type_t buft, size_t size);
GGML_API ggml_backend_buffer_t ggml_backend_host_buffer_from_ptr(ggml_backend_buffer_type_t buft, void * ptr,
                                                                 size_t size);
// At least n bytes aligned to `alignment` (a power of two), *bytes set to the bytes allocated; NULL when out
// of memory. From 2 MiB on, 2 MiB-aligned, and the kernel asked to back its whole 2 MiB pages by huge pages:
// a large buffer streamed through then takes far fewer TLB misses. Freed with free().
GGML_API void * ggml_host_pages_alloc(size_t n, size_t alignment, size_t * bytes);
// A backend module loaded by ggml_backend_load_verified_v3_utf8 exports these three C functions: the
// host ABI fingerprint it was built against, its initialisation (a registration, or NULL when it
// cannot serve the device target and minimum driver) and, optionally, its release before unloading.
#define GGML_BACKEND_MODULE_HOST_ABI "ggml_backend_module_host_abi_v3"
#define GGML_BACKEND_MODULE_INIT "ggml_backend_module_init_v3"
#define GGML_BACKEND_MODULE_EXIT "ggml_backend_module_exit_v3"
typedef const char * (*ggml_backend_module_host_abi_t)(void);
typedef ggml_backend_reg_t (*ggml_backend_module_init_t)(const char * device_target, const char * minimum_driver);
typedef void (*ggml_backend_module_exit_t)(ggml_backend_reg_t reg);

// Live bytes and high-water mark of host memory held by host buffers.
GGML_API uint64_t ggml_backend_host_live_bytes(void);
GGML_API uint64_t ggml_backend_host_high_water_bytes(void);

#ifdef __cplusplus
}
#endif
