// Backend and device dispatch, compute with abort, teardown and the per-backend extension tables.
#include "../core/ggml-impl.h"
#include "ggml-backend-impl.h"

#include <cstring>

namespace {

// Forwards calls on backends, devices and registrations to the function table (`iface`) each
// object carries, after checking handles and supplying a fallback where a table entry is optional.
// The three public compute calls meet in one helper, which validates the graph and packs the abort
// callback and the capability report into one control record. Questions asked of a backend go on
// to its device, and a device's target and driver texts are found by name through its
// registration. The file holds no state of its own: what persists lives in the objects passed in,
// and teardown deletes a backend record only once its own free has reported success.
enum ggml_status compute(ggml_backend_t backend, struct ggml_cgraph * cgraph, ggml_abort_callback cb, void * data,
                         struct ggml_graph_cancellation_capability * capability) {
    struct ggml_graph_cancellation_capability local {};
    struct ggml_graph_cancellation_capability * cap = capability ? capability : &local;
    // Reset before the argument checks: a call refused below still leaves NONE in the caller's
    // struct, not values from an earlier run.
    cap->mechanism = GGML_CANCEL_MECHANISM_NONE;
    cap->observation_granularity = GGML_CANCEL_GRANULARITY_NONE;
    // An overflowed graph is refused here, before the backend's `graph_compute` sees it.
    if (!backend || !cgraph || cgraph->overflowed) {
        return GGML_STATUS_FAILED;
    }
    // Lives on this stack frame, so the control record, and `local` when it is used, are valid
    // only until `graph_compute` returns.
    const ggml_backend_compute_control control{cb, data, cap};
    return backend->iface.graph_compute(backend, cgraph, &control);
}

} // namespace

extern "C" {

const char * ggml_backend_name(ggml_backend_t backend) {
    // A null backend yields the printable text "NULL", unlike the device and registration name
    // getters below, which return a null pointer.
    return backend ? backend->iface.get_name(backend) : "NULL";
}

int32_t ggml_backend_free_status(ggml_backend_t backend) {
    if (!backend) {
        return 0;
    }
    // A backend without a `free` entry counts as released, with status 0.
    const int32_t status = backend->iface.free ? backend->iface.free(backend) : 0;
    // On failure the record is kept and the pointer stays valid, so the caller still owns the
    // backend and can read its state. Deleting it here would lose the only handle to resources
    // that are still held.
    if (status != 0) {
        return status;
    }
    delete backend;
    return 0;
}

void ggml_backend_free(ggml_backend_t backend) {
    (void)ggml_backend_free_status(backend);
}

// The buffer type belongs to the device, not to the backend. For a null backend the result is
// null, which the three helpers below pass on to buffer-type functions that accept it: allocation
// then gives null, alignment and maximum size give 0.
ggml_backend_buffer_type_t ggml_backend_get_default_buffer_type(ggml_backend_t backend) {
    return backend ? ggml_backend_dev_buffer_type(backend->device) : nullptr;
}

ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size) {
    return ggml_backend_buft_alloc_buffer(ggml_backend_get_default_buffer_type(backend), size);
}

size_t ggml_backend_get_alignment(ggml_backend_t backend) {
    return ggml_backend_buft_get_alignment(ggml_backend_get_default_buffer_type(backend));
}

size_t ggml_backend_get_max_size(ggml_backend_t backend) {
    return ggml_backend_buft_get_max_size(ggml_backend_get_default_buffer_type(backend));
}

// Without a `synchronize` entry this does nothing.
void ggml_backend_synchronize(ggml_backend_t backend) {
    if (backend && backend->iface.synchronize) {
        backend->iface.synchronize(backend);
    }
}

enum ggml_status ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    return compute(backend, cgraph, nullptr, nullptr, nullptr);
}

enum ggml_status ggml_backend_graph_compute_async(ggml_backend_t backend, struct ggml_cgraph * cgraph) {
    return compute(backend, cgraph, nullptr, nullptr, nullptr);
}

// The only compute entry that carries a callback and a capability report. Both may be null: the
// callback is handed on as it is, and a null capability is replaced inside `compute`.
enum ggml_status ggml_backend_graph_compute_with_abort(ggml_backend_t backend, struct ggml_cgraph * cgraph,
                                                       ggml_abort_callback abort_callback, void * abort_callback_data,
                                                       struct ggml_graph_cancellation_capability * capability) {
    return compute(backend, cgraph, abort_callback, abort_callback_data, capability);
}

int32_t ggml_backend_set_n_threads_if_supported(ggml_backend_t backend, int n_threads) {
    // A count below 1 is refused even when the backend has no thread setting, so a bad argument
    // fails the same way on every backend.
    if (!backend || n_threads < 1) {
        return GGML_STATUS_FAILED;
    }
    // A backend without the entry returns 0 and nothing changes; 0 therefore does not prove that a
    // thread count was applied.
    return backend->iface.set_n_threads ? backend->iface.set_n_threads(backend, n_threads) : 0;
}

bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor * op) {
    return backend && ggml_backend_dev_supports_op(backend->device, op);
}

bool ggml_backend_supports_buft(ggml_backend_t backend, ggml_backend_buffer_type_t buft) {
    return backend && ggml_backend_dev_supports_buft(backend->device, buft);
}

ggml_backend_dev_t ggml_backend_get_device(ggml_backend_t backend) {
    return backend ? backend->device : nullptr;
}

const char * ggml_backend_dev_name(ggml_backend_dev_t device) {
    return device ? device->iface.get_name(device) : nullptr;
}

const char * ggml_backend_dev_description(ggml_backend_dev_t device) {
    return device ? device->iface.get_description(device) : nullptr;
}

void ggml_backend_dev_memory(ggml_backend_dev_t device, size_t * free, size_t * total) {
    // Locals start at 0 and are always passed to the device, so its `get_memory` gets two valid
    // pointers even if the caller wants one figure. A null device reports 0 for both.
    size_t f = 0, t = 0;
    if (device) {
        device->iface.get_memory(device, &f, &t);
    }
    if (free) {
        *free = f;
    }
    if (total) {
        *total = t;
    }
}

enum ggml_backend_dev_type ggml_backend_dev_type(ggml_backend_dev_t device) {
    // A null device is reported as CPU, so the type alone does not tell a caller that a device
    // exists.
    return device ? device->iface.get_type(device) : GGML_BACKEND_DEVICE_TYPE_CPU;
}

void ggml_backend_dev_get_props(ggml_backend_dev_t device, struct ggml_backend_dev_props * props) {
    if (!props) {
        return;
    }
    // Cleared first, so a null device leaves all-zero properties and a field the device does not
    // fill reads as zero.
    std::memset(props, 0, sizeof(*props));
    if (device) {
        device->iface.get_props(device, props);
    }
}

ggml_backend_reg_t ggml_backend_dev_backend_reg(ggml_backend_dev_t device) {
    return device ? device->reg : nullptr;
}

ggml_backend_t ggml_backend_dev_init(ggml_backend_dev_t device, const char * params) {
    return device ? device->iface.init_backend(device, params) : nullptr;
}

ggml_backend_buffer_type_t ggml_backend_dev_buffer_type(ggml_backend_dev_t device) {
    return device ? device->iface.get_buffer_type(device) : nullptr;
}

ggml_backend_buffer_type_t ggml_backend_dev_host_buffer_type(ggml_backend_dev_t device) {
    // Null means the device offers no host buffer type; callers have to check before using the
    // result.
    return (device && device->iface.get_host_buffer_type) ? device->iface.get_host_buffer_type(device) : nullptr;
}

ggml_backend_buffer_t ggml_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void * ptr, size_t size,
                                                            size_t max_tensor_size) {
    // A null pointer or an empty range is turned away here, so an implementation sees only a
    // non-null pointer and a size above 0. `max_tensor_size` is passed on unchecked.
    if (!device || !device->iface.buffer_from_host_ptr || !ptr || size == 0) {
        return nullptr;
    }
    return device->iface.buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

bool ggml_backend_dev_supports_op(ggml_backend_dev_t device, const struct ggml_tensor * op) {
    return device && op && device->iface.supports_op(device, op);
}

bool ggml_backend_dev_supports_buft(ggml_backend_dev_t device, ggml_backend_buffer_type_t buft) {
    return device && buft && device->iface.supports_buft(device, buft);
}

uint32_t ggml_backend_dev_pci_vendor_id(ggml_backend_dev_t device) {
    return (device && device->iface.pci_vendor_id) ? device->iface.pci_vendor_id(device) : 0;
}

// Fetches an optional text from a function the registration exposes under the name `proc`. It
// returns true only for a non-empty, terminated text; on false, `out` holds an empty string,
// provided it has room for one byte.
static bool dev_text(ggml_backend_dev_t device, const char * proc, char * out, size_t out_capacity) {
    if (!out || out_capacity == 0) {
        return false;
    }
    out[0] = '\0';
    // The lookup returns an untyped pointer, so the function registered under this name must have
    // exactly the `ggml_backend_dev_text_fn_t` signature. A null registration or an unknown name
    // ends as a null `fn`.
    auto fn = device ? (ggml_backend_dev_text_fn_t)ggml_backend_reg_get_proc_address(device->reg, proc) : nullptr;
    // The terminator search runs last, once the function has written, and stays within the buffer.
    // With capacity 4, "abc" passes, while "abcd" fills all four bytes, has no terminator and is
    // discarded.
    if (!fn || !fn(device, out, out_capacity) || std::memchr(out, '\0', out_capacity) == nullptr) {
        out[0] = '\0';
        return false;
    }
    // An empty text counts as not available, even if the function reported success.
    return out[0] != '\0';
}

bool ggml_backend_dev_device_target(ggml_backend_dev_t device, char * out, size_t out_capacity) {
    return dev_text(device, GGML_BACKEND_DEV_TARGET_PROC, out, out_capacity);
}

bool ggml_backend_dev_driver_version(ggml_backend_dev_t device, char * out, size_t out_capacity) {
    return dev_text(device, GGML_BACKEND_DEV_DRIVER_PROC, out, out_capacity);
}

const char * ggml_backend_reg_name(ggml_backend_reg_t reg) {
    return reg ? reg->iface.get_name(reg) : nullptr;
}

size_t ggml_backend_reg_dev_count(ggml_backend_reg_t reg) {
    return reg ? reg->iface.get_device_count(reg) : 0;
}

ggml_backend_dev_t ggml_backend_reg_dev_get(ggml_backend_reg_t reg, size_t index) {
    // The index is checked against the current count, so `get_device` sees only valid ones: with 2
    // devices, 0 and 1 pass and 2 gives null.
    return (reg && index < ggml_backend_reg_dev_count(reg)) ? reg->iface.get_device(reg, index) : nullptr;
}

void * ggml_backend_reg_get_proc_address(ggml_backend_reg_t reg, const char * name) {
    // Null covers a missing registration, a missing name, no lookup entry and a name the
    // registration does not know; callers cannot tell these apart.
    return (reg && name && reg->iface.get_proc_address) ? reg->iface.get_proc_address(reg, name) : nullptr;
}

const struct ggml_backend_memory_api_v1 * ggml_backend_memory_api_for_backend_v1(ggml_backend_t backend,
                                                                                  ggml_backend_dev_t device) {
    // The backend must have been created on this very device: pointers are compared, so another
    // device of the same kind gives null.
    if (!backend || !device || backend->device != device || !backend->iface.memory_api) {
        return nullptr;
    }
    return backend->iface.memory_api(backend);
}

int32_t ggml_backend_memory_api_quote_v1(const struct ggml_backend_memory_api_v1 * api,
                                         const struct ggml_backend_memory_request_v1 * requests, uint32_t n_requests,
                                         struct ggml_backend_memory_quote_token_v1 * token,
                                         struct ggml_backend_memory_quote_item_v1 * items, uint32_t * inout_count) {
    // An empty request list may come with a null array, but a null array with a count above 0 is
    // refused. `items` is not checked, so a null one reaches the implementation.
    if (!api || !api->quote || !token || !inout_count || (!requests && n_requests > 0)) {
        return GGML_STATUS_FAILED;
    }
    return api->quote(api, requests, n_requests, token, items, inout_count);
}

int32_t ggml_backend_memory_api_reserve_private_v1(const struct ggml_backend_memory_api_v1 * api,
                                                   const struct ggml_backend_memory_request_v1 * requests,
                                                   uint32_t n_requests,
                                                   const struct ggml_backend_memory_quote_token_v1 * token,
                                                   struct ggml_backend_memory_quote_item_v1 * items,
                                                   uint32_t * inout_count) {
    // Same argument rules as the quote call, but the token is read-only here: it is an input,
    // where the quote takes a writable one.
    if (!api || !api->reserve_private || !token || !inout_count || (!requests && n_requests > 0)) {
        return GGML_STATUS_FAILED;
    }
    return api->reserve_private(api, requests, n_requests, token, items, inout_count);
}

int32_t ggml_backend_memory_api_get_stats_v1(const struct ggml_backend_memory_api_v1 * api, ggml_backend_dev_t device,
                                             ggml_backend_t backend, struct ggml_backend_memory_stats_v1 * stats,
                                             uint32_t * inout_count) {
    // `device`, `backend` and `stats` are passed on as given, null included; only the count
    // pointer is required.
    if (!api || !api->get_stats || !inout_count) {
        return GGML_STATUS_FAILED;
    }
    return api->get_stats(api, device, backend, stats, inout_count);
}

int32_t ggml_backend_memory_api_trim_v1(const struct ggml_backend_memory_api_v1 * api, ggml_backend_t backend,
                                        uint32_t flags) {
    if (!api || !api->trim) {
        return GGML_STATUS_FAILED;
    }
    return api->trim(api, backend, flags);
}

const struct ggml_backend_graph_lifecycle_api_v1 * ggml_backend_graph_lifecycle_api_for_backend_v1(
    ggml_backend_t backend) {
    return (backend && backend->iface.lifecycle_api) ? backend->iface.lifecycle_api(backend) : nullptr;
}

int32_t ggml_backend_graph_lifecycle_api_observe_v1(const struct ggml_backend_graph_lifecycle_api_v1 * api,
                                                    ggml_backend_t backend, struct ggml_cgraph * graph,
                                                    struct ggml_backend_graph_lifecycle_observation_v1 * out) {
    // Unlike the memory calls, this one requires all of its pointers, so `observe` never receives
    // a null argument.
    if (!api || !api->observe || !backend || !graph || !out) {
        return GGML_STATUS_FAILED;
    }
    return api->observe(api, backend, graph, out);
}

} // extern "C"
