// Backends, devices, buffers and the multi-backend scheduler.
// Tensor transfers return a status instead of aborting on a bad range.
#pragma once

#include "ggml-alloc.h"
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares the C interface through which callers find compute devices, place tensors in their
// memory and run graphs on them. Control runs from a registration to its devices, from a device to
// a backend made by its init call, and from there to a buffer type that allocates buffers. Tensors
// must be placed in a buffer before data is moved or a graph is computed. The scheduler sits on
// top and splits one graph over several backends, so it takes over both placement and compute.
// Handles are pointers to incomplete types, so callers can only pass them back to these functions.
typedef struct ggml_backend_reg * ggml_backend_reg_t;
typedef struct ggml_backend_device * ggml_backend_dev_t;
typedef struct ggml_backend_sched * ggml_backend_sched_t;

// ANY is zero, so zeroed storage reads as a buffer with no stated purpose. The values are written
// out, which keeps them stable for modules built separately against this header.
enum ggml_backend_buffer_usage {
    GGML_BACKEND_BUFFER_USAGE_ANY = 0,
    GGML_BACKEND_BUFFER_USAGE_WEIGHTS = 1,
    GGML_BACKEND_BUFFER_USAGE_COMPUTE = 2,
};

// The tag shares its name with the function ggml_backend_dev_type below. In C++ the function hides
// the enum, so the type must be written with the enum keyword.
enum ggml_backend_dev_type {
    GGML_BACKEND_DEVICE_TYPE_CPU = 0,
    GGML_BACKEND_DEVICE_TYPE_GPU = 1,
    GGML_BACKEND_DEVICE_TYPE_IGPU = 2,
    GGML_BACKEND_DEVICE_TYPE_ACCEL = 3,
};

// Four independent flags: one being set implies nothing about the others, so test the one that
// matters before relying on an optional path.
struct ggml_backend_dev_caps {
    bool async;
    bool host_buffer;
    bool buffer_from_host_ptr;
    bool events;
};

// Filled through ggml_backend_dev_get_props. The text members are pointers, so copying the record
// does not copy the strings, and device_id needs a null check before use.
struct ggml_backend_dev_props {
    const char * name;
    const char * description;
    size_t memory_free;
    size_t memory_total;
    enum ggml_backend_dev_type type;
    const char * device_id; // physical location such as a PCI bus id; NULL when unknown
    struct ggml_backend_dev_caps caps;
};

// Buffer types.
GGML_API const char * ggml_backend_buft_name(ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size);
GGML_API size_t ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft);
GGML_API size_t ggml_backend_buft_get_max_size(ggml_backend_buffer_type_t buft);
// Takes the tensor because a buffer type may need more bytes than the tensor's own data, for
// example for padding. Size a buffer from this value, not from the plain tensor size.
GGML_API size_t ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft, const struct ggml_tensor * tensor);
// Host means that the CPU can access the memory through an ordinary pointer. For other buffer
// types, go through the tensor transfer calls instead of dereferencing tensor data.
GGML_API bool ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_dev_t ggml_backend_buft_get_device(ggml_backend_buffer_type_t buft);

// Buffers.
GGML_API const char * ggml_backend_buffer_name(ggml_backend_buffer_t buffer);
// Returns nothing, so a release that did not complete cannot be seen here;
// ggml_backend_buffer_free_status in ggml-ext.h reports it.
GGML_API void ggml_backend_buffer_free(ggml_backend_buffer_t buffer);
GGML_API void * ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer);
GGML_API enum ggml_status ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor);
GGML_API size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_max_size(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor);
GGML_API void ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value);
GGML_API bool ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer);
GGML_API void ggml_backend_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage);
GGML_API enum ggml_backend_buffer_usage ggml_backend_buffer_get_usage(ggml_backend_buffer_t buffer);
GGML_API ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer);
GGML_API void ggml_backend_buffer_reset(ggml_backend_buffer_t buffer);

// Tensor storage. Each call checks the byte range against the tensor.
GGML_API enum ggml_status ggml_backend_tensor_set(struct ggml_tensor * tensor, const void * data, size_t offset,
                                                  size_t size);
// The offset and size count bytes within the tensor, not elements. For a tensor of four f32 values
// (16 bytes), offset 8 with size 8 reads the last two; offset 8 with size 12 would end at byte 20
// and gets an error status, so check the result before using data.
GGML_API enum ggml_status ggml_backend_tensor_get(const struct ggml_tensor * tensor, void * data, size_t offset,
                                                  size_t size);
GGML_API enum ggml_status ggml_backend_tensor_memset(struct ggml_tensor * tensor, uint8_t value, size_t offset,
                                                     size_t size);
// The source comes first, the reverse of memcpy. Both are non-const pointers, so the compiler will
// not catch swapped arguments.
GGML_API enum ggml_status ggml_backend_tensor_copy(struct ggml_tensor * src, struct ggml_tensor * dst);
GGML_API enum ggml_status ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor * tensor,
                                                    void * addr);
// A view has no storage of its own and takes its address from its source tensor, so the source
// must be placed first.
GGML_API enum ggml_status ggml_backend_view_init(struct ggml_tensor * tensor);

// Backends.
GGML_API const char * ggml_backend_name(ggml_backend_t backend);
GGML_API void ggml_backend_free(ggml_backend_t backend);
GGML_API ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend);
GGML_API ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size);
GGML_API size_t ggml_backend_get_alignment(ggml_backend_t backend);
GGML_API size_t ggml_backend_get_max_size(ggml_backend_t backend);
GGML_API void ggml_backend_synchronize(ggml_backend_t backend);
GGML_API enum ggml_status ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph);
// May return before the work is done. Keep the graph and its tensors alive and unchanged, and call
// ggml_backend_synchronize before reading results.
GGML_API enum ggml_status ggml_backend_graph_compute_async(ggml_backend_t backend, struct ggml_cgraph * cgraph);
GGML_API bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op);
GGML_API bool ggml_backend_supports_buft(ggml_backend_t backend, ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_dev_t ggml_backend_get_device(ggml_backend_t backend);

// Devices.
GGML_API const char * ggml_backend_dev_name(ggml_backend_dev_t device);
GGML_API const char * ggml_backend_dev_description(ggml_backend_dev_t device);
// Both results come back through pointers, free bytes first and total second; the matching types
// mean a swap compiles silently.
GGML_API void ggml_backend_dev_memory(ggml_backend_dev_t device, size_t * free, size_t * total);
GGML_API enum ggml_backend_dev_type ggml_backend_dev_type(ggml_backend_dev_t device);
GGML_API void ggml_backend_dev_get_props(ggml_backend_dev_t device, struct ggml_backend_dev_props * props);
GGML_API ggml_backend_reg_t ggml_backend_dev_backend_reg(ggml_backend_dev_t device);
GGML_API ggml_backend_t ggml_backend_dev_init(ggml_backend_dev_t device, const char * params);
GGML_API ggml_backend_buffer_type_t ggml_backend_dev_buffer_type(ggml_backend_dev_t device);
GGML_API ggml_backend_buffer_type_t ggml_backend_dev_host_buffer_type(ggml_backend_dev_t device);
GGML_API ggml_backend_buffer_t ggml_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void * ptr,
                                                                     size_t size, size_t max_tensor_size);
GGML_API bool ggml_backend_dev_supports_op(ggml_backend_dev_t device, const struct ggml_tensor * op);
GGML_API bool ggml_backend_dev_supports_buft(ggml_backend_dev_t device, ggml_backend_buffer_type_t buft);

// Registrations and the device registry.
GGML_API const char * ggml_backend_reg_name(ggml_backend_reg_t reg);
GGML_API size_t ggml_backend_reg_dev_count(ggml_backend_reg_t reg);
// Indices are zero-based: a registration with a device count of 2 has devices 0 and 1.
GGML_API ggml_backend_dev_t ggml_backend_reg_dev_get(ggml_backend_reg_t reg, size_t index);
// The result is an untyped pointer that must be cast to the exact function type agreed for that
// name, as ggml-ext.h does by pairing its proc names with ggml_backend_dev_text_fn_t.
GGML_API void * ggml_backend_reg_get_proc_address(ggml_backend_reg_t reg, const char * name);

GGML_API void ggml_backend_register(ggml_backend_reg_t reg);
GGML_API size_t ggml_backend_reg_count(void);
GGML_API ggml_backend_reg_t ggml_backend_reg_get(size_t index);
GGML_API ggml_backend_reg_t ggml_backend_reg_by_name(const char * name);
GGML_API size_t ggml_backend_dev_count(void);
// Indexes devices across registrations, unlike ggml_backend_reg_dev_get, which counts within one.
// Do not keep an index across a register or unload call, since the set of devices may change.
GGML_API ggml_backend_dev_t ggml_backend_dev_get(size_t index);
GGML_API ggml_backend_dev_t ggml_backend_dev_by_name(const char * name);
GGML_API ggml_backend_dev_t ggml_backend_dev_by_type(enum ggml_backend_dev_type type);
GGML_API ggml_backend_t ggml_backend_init_by_name(const char * name, const char * params);
GGML_API ggml_backend_t ggml_backend_init_by_type(enum ggml_backend_dev_type type, const char * params);
GGML_API ggml_backend_t ggml_backend_init_best(void);
// Dynamic backend modules are loaded only through the verified entry points; this returns NULL.
GGML_API ggml_backend_reg_t ggml_backend_load(const char * path);
// Unregisters a registration and unloads the module a verified load brought it from.
GGML_API void ggml_backend_unload(ggml_backend_reg_t reg);

// Scheduler over several backends, in priority order.
GGML_API ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t * backends, ggml_backend_buffer_type_t * bufts,
                                                     int n_backends, size_t graph_size, bool parallel,
                                                     bool op_offload);
GGML_API void ggml_backend_sched_free(ggml_backend_sched_t sched);
// Sizes the compute buffers from a measuring graph, so pass the largest one expected; a false
// result means that the memory was not reserved.
GGML_API bool ggml_backend_sched_reserve(ggml_backend_sched_t sched, struct ggml_cgraph * measure_graph);
GGML_API int ggml_backend_sched_get_n_backends(ggml_backend_sched_t sched);
GGML_API ggml_backend_t ggml_backend_sched_get_backend(ggml_backend_sched_t sched, int i);
GGML_API int ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched);
GGML_API int ggml_backend_sched_get_n_copies(ggml_backend_sched_t sched);
GGML_API size_t ggml_backend_sched_get_buffer_size(ggml_backend_sched_t sched, ggml_backend_t backend);
// Pins a node to one backend ahead of the scheduler's own choice, so call it before the graph is
// split and allocated.
GGML_API void ggml_backend_sched_set_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node,
                                                    ggml_backend_t backend);
GGML_API ggml_backend_t ggml_backend_sched_get_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node);
GGML_API bool ggml_backend_sched_alloc_graph(ggml_backend_sched_t sched, struct ggml_cgraph * graph);
GGML_API enum ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph * graph);
// Pair it with ggml_backend_sched_synchronize before reading outputs or reusing inputs.
GGML_API enum ggml_status ggml_backend_sched_graph_compute_async(ggml_backend_sched_t sched,
                                                                 struct ggml_cgraph * graph);
GGML_API void ggml_backend_sched_synchronize(ggml_backend_sched_t sched);
// Drops tensor assignments and the current allocation, so that another graph can be placed.
// Tensors the scheduler had allocated must not be used afterwards, and pinned nodes have to be
// pinned again.
GGML_API void ggml_backend_sched_reset(ggml_backend_sched_t sched);

// Host memory wrapped as a CPU buffer; the caller keeps ownership of the memory.
GGML_API ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(void * ptr, size_t size);
GGML_API ggml_backend_buffer_type_t ggml_backend_cpu_buffer_type(void);

#ifdef __cplusplus
}
#endif
