// Extension entry points of this build beyond the ggml API: bounded GGUF parsing, the backend
// memory interface, measured graph allocation, scheduler memory plans, compute with abort,
// status-returning teardown, the graph lifecycle interface and verified backend loading.
// Every record starts with its declared size; callers zero a record and set the size first.
#pragma once

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

#ifdef __cplusplus
extern "C" {
#define GGML_EXT_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define GGML_EXT_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

// ---------------------------------------------------------------------------------------------
// Bounded GGUF parsing

// Caller limits, in this order. A declared count or length above a limit is refused before any
// allocation sized by it.
struct gguf_parse_limits {
    uint64_t max_tensors;        // tensor entries
    uint64_t max_kv;             // key/value pairs
    uint64_t max_string_bytes;   // bytes of one string (key, value, array element or tensor name)
    uint64_t max_array_elements; // elements of one array value
    uint64_t max_total_bytes;    // host bytes the parser may allocate in total
};

enum gguf_parse_status {
    GGUF_PARSE_OK = 0,
    GGUF_PARSE_MALFORMED = 1,
    GGUF_PARSE_ALLOC_FAILED = 2,
    GGUF_PARSE_LIMIT_EXCEEDED = 3,
    GGUF_PARSE_INVALID_ARGUMENT = 4,
};

// Never reads outside [data, data + size). On failure returns NULL and stores a gguf_parse_status
// in *status (when status is not NULL); params.ctx, when given, is then set to NULL.
GGML_API struct gguf_context * gguf_init_from_buffer_with_limits(const void * data, size_t size,
                                                                 struct gguf_init_params params,
                                                                 const struct gguf_parse_limits * limits,
                                                                 int32_t * status);
// Host bytes of the parser's fixed structures for the declared counts; false on overflow.
GGML_API bool gguf_bounded_parser_structural_bytes(uint64_t n_kv, uint64_t n_tensors, uint64_t * out_bytes);
// Upper bound of host bytes the parser keeps per byte of metadata payload on the wire.
GGML_API uint64_t gguf_bounded_parser_payload_wire_multiplier(void);
// The four dimension counts of a tensor entry; false for an invalid id.
GGML_API bool gguf_get_tensor_ne(const struct gguf_context * ctx, int64_t tensor_id, int64_t ne[GGML_MAX_DIMS]);

// ---------------------------------------------------------------------------------------------
// Backend memory interface

enum ggml_backend_memory_request_kind {
    GGML_MEMORY_REQUEST_BUFFER = 1,        // engine-owned buffer
    GGML_MEMORY_REQUEST_HOST_IMPORT = 2,   // engine-owned wrap of a host region
    GGML_MEMORY_REQUEST_GRAPH_PRIVATE = 3, // memory the backend allocates privately for a graph
    GGML_MEMORY_REQUEST_GRAPH_CHUNK = 4,   // engine-owned graph-allocator chunk
};

enum ggml_backend_memory_kind {
    GGML_MEMORY_KIND_DEVICE_LOCAL = 1,
    GGML_MEMORY_KIND_HOST_PAGEABLE = 2,
    GGML_MEMORY_KIND_HOST_PINNED = 3,
    GGML_MEMORY_KIND_UNIFIED = 4,
    GGML_MEMORY_KIND_FILE_BACKED = 5,
};

#define GGML_QUOTE_FLAG_INEXACT 0x1u
#define GGML_QUOTE_FLAG_PROVISIONAL 0x2u
#define GGML_QUOTE_FLAG_OPAQUE_DRIVER 0x4u

#define GGML_QUOTE_ITEM_EXACT_SIZED 0x01u
#define GGML_QUOTE_ITEM_EXACT_BOUNDED 0x02u
#define GGML_QUOTE_ITEM_ESTIMATED 0x04u
#define GGML_QUOTE_ITEM_DEFERRED 0x40u

#define GGML_MEMORY_STATS_NO_LIVE_BUDGET 0x1u

enum ggml_backend_device_health {
    GGML_DEVICE_HEALTH_HEALTHY = 0,
    GGML_DEVICE_HEALTH_DEGRADED = 1,
    GGML_DEVICE_HEALTH_QUARANTINED = 2,
    GGML_DEVICE_HEALTH_LOST = 3,
};

struct ggml_backend_memory_request_v1 {
    uint32_t struct_size; // 88
    uint32_t request_kind;
    uint32_t flags;
    uint32_t buffer_usage;
    uint64_t request_id;
    uint64_t primary_backend; // ggml_backend_t, 0 = none
    uint64_t reserved0;
    uint64_t buffer_type; // ggml_backend_buffer_type_t, 0 = none
    uint64_t graph;       // struct ggml_cgraph *, 0 = none
    uint64_t host_address;
    uint64_t requested_bytes;
    uint64_t host_region_bytes; // host import length, or a graph-allocator chunk's largest tensor
    uint64_t largest_tensor_bytes;
};
GGML_EXT_STATIC_ASSERT(sizeof(struct ggml_backend_memory_request_v1) == 88, "request record is 88 bytes");

struct ggml_backend_memory_quote_token_v1 {
    uint32_t struct_size; // 48
    uint32_t quote_flags;
    uint32_t uncertainty0;
    uint32_t uncertainty1;
    uint64_t quoted_aggregate_bytes;
    uint64_t quote_generation;
    uint8_t opaque[16];
};
GGML_EXT_STATIC_ASSERT(sizeof(struct ggml_backend_memory_quote_token_v1) == 48, "quote token is 48 bytes");

struct ggml_backend_memory_quote_item_v1 {
    uint32_t struct_size; // 96
    uint32_t confidence_flags;
    uint64_t request_id;
    uint8_t device_uuid[16];
    uint32_t heap_index;
    uint32_t memory_kind;
    uint64_t quoted_bytes;
    uint64_t reclaimable_bytes;
    uint64_t minimum_bytes;
    uint64_t peak_bytes;
    uint64_t alignment_bytes;
    uint64_t resident_bytes;
    uint64_t reserved0;
};
GGML_EXT_STATIC_ASSERT(sizeof(struct ggml_backend_memory_quote_item_v1) == 96, "quote item is 96 bytes");

struct ggml_backend_memory_stats_v1 {
    uint32_t struct_size; // 152
    uint32_t flags;
    uint8_t device_uuid[16];
    uint32_t heap_index;
    uint32_t memory_kind;
    uint64_t stats_generation;
    uint64_t reserved0;
    uint64_t total_bytes;
    uint64_t budget_bytes;
    uint64_t device_used_bytes;
    uint64_t device_free_bytes;
    uint64_t backend_owned_live_bytes;
    uint64_t backend_owned_cached_bytes;
    uint64_t backend_owned_workspace_bytes;
    uint64_t backend_owned_observed_high_water_bytes;
    uint8_t reserved1[16];
    uint32_t device_health;
    int32_t last_status;
    int64_t last_native_error;
    uint64_t quarantine_generation;
};
GGML_EXT_STATIC_ASSERT(sizeof(struct ggml_backend_memory_stats_v1) == 152, "stats record is 152 bytes");

struct ggml_backend_memory_api_v1;

struct ggml_backend_memory_info_v1 {
    uint32_t struct_size; // 16
    uint32_t heap_count;
    uint32_t flags;
    uint32_t reserved0;
};

typedef int32_t (*ggml_backend_memory_info_fn)(const struct ggml_backend_memory_api_v1 * api,
                                               struct ggml_backend_memory_info_v1 * info);
// Two-pass calls: with items == NULL the callee stores the item count in *inout_count; otherwise it
// fills at most *inout_count items and stores the number it has (which may exceed the capacity).
typedef int32_t (*ggml_backend_memory_quote_fn)(const struct ggml_backend_memory_api_v1 * api,
                                                const struct ggml_backend_memory_request_v1 * requests,
                                                uint32_t n_requests,
                                                struct ggml_backend_memory_quote_token_v1 * token,
                                                struct ggml_backend_memory_quote_item_v1 * items,
                                                uint32_t * inout_count);
typedef int32_t (*ggml_backend_memory_reserve_private_fn)(const struct ggml_backend_memory_api_v1 * api,
                                                          const struct ggml_backend_memory_request_v1 * requests,
                                                          uint32_t n_requests,
                                                          const struct ggml_backend_memory_quote_token_v1 * token,
                                                          struct ggml_backend_memory_quote_item_v1 * items,
                                                          uint32_t * inout_count);
typedef int32_t (*ggml_backend_memory_stats_fn)(const struct ggml_backend_memory_api_v1 * api,
                                                ggml_backend_dev_t device, ggml_backend_t backend,
                                                struct ggml_backend_memory_stats_v1 * stats, uint32_t * inout_count);
typedef int32_t (*ggml_backend_memory_trim_fn)(const struct ggml_backend_memory_api_v1 * api,
                                               ggml_backend_t backend, uint32_t flags);

struct ggml_backend_memory_api_v1 {
    uint32_t struct_size; // 64
    uint32_t version;     // 1
    uint64_t reserved0;
    ggml_backend_memory_info_fn info;
    ggml_backend_memory_quote_fn quote;
    ggml_backend_memory_reserve_private_fn reserve_private;
    ggml_backend_memory_stats_fn get_stats;
    ggml_backend_memory_trim_fn trim; // may be NULL
    void * reserved1;
};
GGML_EXT_STATIC_ASSERT(sizeof(struct ggml_backend_memory_api_v1) == 64, "memory interface table is 64 bytes");

// The table of a backend, or NULL when the backend has none or the device is not the backend's.
GGML_API const struct ggml_backend_memory_api_v1 * ggml_backend_memory_api_for_backend_v1(ggml_backend_t backend,
                                                                                           ggml_backend_dev_t device);
GGML_API int32_t ggml_backend_memory_api_quote_v1(const struct ggml_backend_memory_api_v1 * api,
                                                  const struct ggml_backend_memory_request_v1 * requests,
                                                  uint32_t n_requests,
                                                  struct ggml_backend_memory_quote_token_v1 * token,
                                                  struct ggml_backend_memory_quote_item_v1 * items,
                                                  uint32_t * inout_count);
// Validates the quote token against the backend's present state and reserves the backend-private
// requests; a stale or foreign token is refused with GGML_STATUS_FAILED.
GGML_API int32_t ggml_backend_memory_api_reserve_private_v1(const struct ggml_backend_memory_api_v1 * api,
                                                            const struct ggml_backend_memory_request_v1 * requests,
                                                            uint32_t n_requests,
                                                            const struct ggml_backend_memory_quote_token_v1 * token,
                                                            struct ggml_backend_memory_quote_item_v1 * items,
                                                            uint32_t * inout_count);
GGML_API int32_t ggml_backend_memory_api_get_stats_v1(const struct ggml_backend_memory_api_v1 * api,
                                                      ggml_backend_dev_t device, ggml_backend_t backend,
                                                      struct ggml_backend_memory_stats_v1 * stats,
                                                      uint32_t * inout_count);
GGML_API int32_t ggml_backend_memory_api_trim_v1(const struct ggml_backend_memory_api_v1 * api, ggml_backend_t backend,
                                                 uint32_t flags);

// ---------------------------------------------------------------------------------------------
// Measured graph allocation: measure, let the caller admit the chunks, then commit and bind.

// Plans the graph without allocating; false when the graph cannot be planned.
GGML_API bool ggml_gallocr_measure_n_v1(ggml_gallocr_t galloc, struct ggml_cgraph * graph,
                                        const int * node_buffer_ids, const int * leaf_buffer_ids);
GGML_API uint32_t ggml_gallocr_measure_get_chunk_count_v1(ggml_gallocr_t galloc);
// Chunk i of the last measure: its buffer type, its byte size and the largest tensor placed in it.
GGML_API bool ggml_gallocr_measure_get_chunk_v1(ggml_gallocr_t galloc, uint32_t index,
                                                ggml_backend_buffer_type_t * buft, uint64_t * bytes,
                                                uint64_t * largest_tensor_bytes);

#define GGML_GALLOCR_COMMIT_MUTATED 0x1u   // buffers held before the call were released or replaced
#define GGML_GALLOCR_COMMIT_UNCERTAIN 0x2u // the state after a failure is not known

// Allocates the measured buffers. On failure the buffers allocated by this call are released.
GGML_API int32_t ggml_gallocr_measure_commit_v2(ggml_gallocr_t galloc, uint32_t * out_flags);
// Binds the graph into the committed buffers without growing them; GGML_STATUS_ALLOC_FAILED when
// the graph needs more than was committed.
GGML_API int32_t ggml_gallocr_alloc_graph_v2(ggml_gallocr_t galloc, struct ggml_cgraph * graph);

// ---------------------------------------------------------------------------------------------
// Scheduler memory plans: the scheduler's working set of a graph as memory requests.

typedef struct ggml_backend_sched_memory_plan * ggml_backend_sched_memory_plan_t;

GGML_API int32_t ggml_backend_sched_memory_plan_create_v1(ggml_backend_sched_t sched, struct ggml_cgraph * graph,
                                                          ggml_backend_sched_memory_plan_t * out_plan);
GGML_API uint32_t ggml_backend_sched_memory_plan_get_item_count_v1(ggml_backend_sched_memory_plan_t plan);
GGML_API bool ggml_backend_sched_memory_plan_get_item_v1(ggml_backend_sched_memory_plan_t plan, uint32_t index,
                                                         struct ggml_backend_memory_request_v1 * out_item);

enum ggml_backend_plan_mutation {
    GGML_PLAN_MUTATION_NONE = 0,              // nothing changed
    GGML_PLAN_MUTATION_UNKNOWN = 1,           // the scheduler's memory changed and was not restored
    GGML_PLAN_MUTATION_RELEASED = 2,          // buffers were allocated and released again
    GGML_PLAN_MUTATION_PREVIOUS_RELEASED = 3, // the previous allocation was released, nothing new held
};

// Allocates the plan's buffers and binds the graph in the scheduler.
GGML_API int32_t ggml_backend_sched_memory_plan_commit_v2(ggml_backend_sched_memory_plan_t plan,
                                                          uint32_t * out_mutation);
GGML_API void ggml_backend_sched_memory_plan_free_v1(ggml_backend_sched_memory_plan_t plan);

// ---------------------------------------------------------------------------------------------
// Compute with abort

enum ggml_cancellation_mechanism {
    GGML_CANCEL_MECHANISM_NONE = 0,
    GGML_CANCEL_MECHANISM_COOPERATIVE = 1, // the backend polls the callback on its own threads
    GGML_CANCEL_MECHANISM_DEVICE = 2,      // the backend cancels submitted device work
};

enum ggml_cancellation_granularity {
    GGML_CANCEL_GRANULARITY_NONE = 0,
    GGML_CANCEL_GRANULARITY_NODE = 1,   // between graph nodes
    GGML_CANCEL_GRANULARITY_KERNEL = 2, // between nodes and inside long kernels
};

struct ggml_graph_cancellation_capability {
    uint32_t mechanism;
    uint32_t observation_granularity;
};

// The capability record is always filled, also on failure. An abort returns GGML_STATUS_ABORTED.
GGML_API enum ggml_status ggml_backend_graph_compute_with_abort(ggml_backend_t backend, struct ggml_cgraph * cgraph,
                                                                ggml_abort_callback abort_callback,
                                                                void * abort_callback_data,
                                                                struct ggml_graph_cancellation_capability * capability);
GGML_API enum ggml_status ggml_backend_sched_graph_compute_with_abort(
    ggml_backend_sched_t sched, struct ggml_cgraph * cgraph, ggml_abort_callback abort_callback,
    void * abort_callback_data, struct ggml_graph_cancellation_capability * capability);

// 0 on success, also for a backend without a thread setting; non-zero for n_threads < 1.
GGML_API int32_t ggml_backend_set_n_threads_if_supported(ggml_backend_t backend, int n_threads);
// CPUs this process can keep busy: its affinity mask (else the online count), lowered to its cgroup's
// CPU quota rounded up to whole CPUs; 0 when no count can be read.
GGML_API uint64_t ggml_cpu_usable_count(void);

// ---------------------------------------------------------------------------------------------
// Teardown: 0 when the native object was freed, non-zero when the release did not complete.
// A buffer or backend whose release failed stays alive (its memory is still held). An allocator or
// scheduler is always dismantled; a non-zero status then means one of its buffers stayed behind.

GGML_API int32_t ggml_backend_buffer_free_status(ggml_backend_buffer_t buffer);
GGML_API int32_t ggml_gallocr_free_status(ggml_gallocr_t galloc);
GGML_API int32_t ggml_backend_sched_free_status(ggml_backend_sched_t sched);
GGML_API int32_t ggml_backend_free_status(ggml_backend_t backend);

// ---------------------------------------------------------------------------------------------
// Graph lifecycle: backends that capture graphs into replayable executables report on them.

#define GGML_LIFECYCLE_CAPTURE_SUPPORTED 0x1u
#define GGML_LIFECYCLE_CAPTURE_ENABLED 0x2u
#define GGML_LIFECYCLE_GENERATION_PRESENT 0x4u
#define GGML_LIFECYCLE_EXECUTABLE_TRACKED 0x8u

struct ggml_backend_graph_lifecycle_observation_v1 {
    uint32_t struct_size; // 24
    uint32_t abi_version; // 1
    uint32_t flags;
    uint32_t change_reason; // 0 none, 1 to 3 a native reason
    uint64_t generation;
};
GGML_EXT_STATIC_ASSERT(sizeof(struct ggml_backend_graph_lifecycle_observation_v1) == 24,
                       "lifecycle observation is 24 bytes");

struct ggml_backend_graph_lifecycle_api_v1;

typedef int32_t (*ggml_backend_graph_lifecycle_observe_fn)(const struct ggml_backend_graph_lifecycle_api_v1 * api,
                                                           ggml_backend_t backend, struct ggml_cgraph * graph,
                                                           struct ggml_backend_graph_lifecycle_observation_v1 * out);

struct ggml_backend_graph_lifecycle_api_v1 {
    uint32_t struct_size; // 24
    uint32_t abi_version; // 1
    uint64_t reserved0;
    ggml_backend_graph_lifecycle_observe_fn observe;
};
GGML_EXT_STATIC_ASSERT(sizeof(struct ggml_backend_graph_lifecycle_api_v1) == 24, "lifecycle table is 24 bytes");

// NULL when the backend does not capture graphs (the CPU backend).
GGML_API const struct ggml_backend_graph_lifecycle_api_v1 *
ggml_backend_graph_lifecycle_api_for_backend_v1(ggml_backend_t backend);
GGML_API int32_t ggml_backend_graph_lifecycle_api_observe_v1(const struct ggml_backend_graph_lifecycle_api_v1 * api,
                                                             ggml_backend_t backend, struct ggml_cgraph * graph,
                                                             struct ggml_backend_graph_lifecycle_observation_v1 * out);

GGML_API void ggml_graph_set_capture_allowed(struct ggml_cgraph * graph, bool allowed);
GGML_API bool ggml_graph_get_capture_allowed(const struct ggml_cgraph * graph);
// The caller promises that the graph's nodes, their operands and where those lie stay as they are
// until the graph grows or is cleared (which thaw it) or is frozen again: a backend may then keep
// what it planned for the graph across computes instead of planning each one afresh.
GGML_API void ggml_graph_freeze(struct ggml_cgraph * graph);

// ---------------------------------------------------------------------------------------------
// Operations of this build

// Relative-position attention: score(i, j) = (q_u[i] . k[j] + q_v[i] . r[Nq - 1 - i + j]) * scale + mask, softmax over
// j, times v. q_u, q_v [D, Nq, H, B]; k [D, Nk, Hkv, B]; r [D, Nq + Nk - 1, Hkv, B]; v [Dv, Nk, Hkv, B]; all f32.
// mask: f32, ne0 >= Nk, rows, heads and batches broadcast by modulo. Result f32 [Dv, H, Nq, B].
GGML_API struct ggml_tensor * ggml_flash_attn_rel_pos(struct ggml_context * ctx, struct ggml_tensor * q_u,
                                                      struct ggml_tensor * q_v, struct ggml_tensor * k,
                                                      struct ggml_tensor * r, struct ggml_tensor * v,
                                                      struct ggml_tensor * mask, float scale);
// Element-wise log(1 + exp(x - offset)) - slope * x - bias on f32.
GGML_API struct ggml_tensor * ggml_swoosh(struct ggml_context * ctx, struct ggml_tensor * a, float offset, float bias,
                                          float slope);
// First index of each row's maximum of an f32 matrix, as i32 [ne1]; NaN never wins.
GGML_API struct ggml_tensor * ggml_argmax_first(struct ggml_context * ctx, struct ggml_tensor * a);
// Maximum over windows of k elements, s apart, along dim 0 of f32 a (no padding): [(ne0 - k) / s + 1, ne1, ne2, ne3].
// NaN in a window gives NaN.
GGML_API struct ggml_tensor * ggml_max_pool_1d(struct ggml_context * ctx, struct ggml_tensor * a, int k, int s);
// LSTM over the frames of each sequence, for D = 1 or 2 directions (the second runs from the last frame to the
// first), from zero states: x [I, T, B]; per direction d the input weights w [I, 4H, D], recurrent weights
// r [H, 4H, D] and the summed biases b [4H, D], gate rows in the order input, forget, cell, output. All f32 and
// contiguous. Result f32 [H * D, T, B]: frame t holds each direction's hidden state after that frame, direction by
// direction.
GGML_API struct ggml_tensor * ggml_lstm_seq(struct ggml_context * ctx, struct ggml_tensor * x, struct ggml_tensor * w,
                                            struct ggml_tensor * r, struct ggml_tensor * b);

// ---------------------------------------------------------------------------------------------
// CPU kernels

// The kernel set the CPU backend runs on: "generic", "avx2-novnni", "avx2", "avx512-novnni" or "avx512". The
// widest one this CPU has; GGML_CPU_ISA (one of those, any case) narrows the choice. "avx2-novnni" and
// "avx512-novnni" are the AVX2 and AVX-512 sets without their VNNI kernels, as a CPU lacking them runs them;
// only a narrowed choice picks them.
GGML_API const char * ggml_cpu_kernel_set(void);
// Switches the CPU backend to the named kernel set (as GGML_CPU_ISA names them, any case) where this CPU
// runs it, and returns true; false and no change otherwise. For benchmarks and tests that compare the sets
// in one process: never while a graph computes.
GGML_API bool ggml_cpu_set_kernel_set(const char * name);

// ---------------------------------------------------------------------------------------------
// Devices and verified loading

// PCI vendor id of the device, 0 when it has none.
GGML_API uint32_t ggml_backend_dev_pci_vendor_id(ggml_backend_dev_t device);
// The device target signed backend packs are matched against (such as "vk_caps_..." or "sm_86") and
// the driver version the device runs with, as its registration answers them through the proc
// addresses GGML_BACKEND_DEV_TARGET_PROC and GGML_BACKEND_DEV_DRIVER_PROC. False, with out set to "",
// when the registration answers nothing or the text does not fit out_capacity.
#define GGML_BACKEND_DEV_TARGET_PROC "ggml_backend_dev_get_device_target"
#define GGML_BACKEND_DEV_DRIVER_PROC "ggml_backend_dev_get_driver_version"
typedef bool (*ggml_backend_dev_text_fn_t)(ggml_backend_dev_t device, char * out, size_t out_capacity);
GGML_API bool ggml_backend_dev_device_target(ggml_backend_dev_t device, char * out, size_t out_capacity);
GGML_API bool ggml_backend_dev_driver_version(ggml_backend_dev_t device, char * out, size_t out_capacity);

// The CPU backend is built in: for provider "cpu" and a 64-digit lower-case hex fingerprint this
// returns the built-in CPU registration; anything else gives NULL.
GGML_API ggml_backend_reg_t ggml_backend_load_best_verified_utf8(const char * const * candidate_paths,
                                                                 size_t n_candidates,
                                                                 const char * host_abi_fingerprint,
                                                                 const char * provider);
// Loads the backend module at the absolute path (the caller has verified its bytes; a path such as
// /proc/self/fd/N names an open verified copy) and registers the backend its initialisation returns.
// NULL when an argument is malformed, the module does not load, was built for another host ABI
// fingerprint or returns no registration. ggml_backend_unload removes and unloads it again.
GGML_API ggml_backend_reg_t ggml_backend_load_verified_v3_utf8(const char * path, const char * const * dependency_dirs,
                                                               size_t n_dependency_dirs,
                                                               const char * host_abi_fingerprint,
                                                               const char * provider, const char * device_target,
                                                               const char * minimum_driver);
// Writes a NUL-terminated attestation into out; non-zero status when the module cannot be loaded
// (always, for accelerators, in this build).
GGML_API int32_t ggml_backend_probe_verified_v3_utf8(const char * path, const char * const * dependency_dirs,
                                                     size_t n_dependency_dirs, const char * host_abi_fingerprint,
                                                     const char * provider, const char * device_target,
                                                     const char * minimum_driver, char * out, size_t out_capacity);

// ---------------------------------------------------------------------------------------------
// Time per op, for benches

// While on, the CPU backend adds the wall time its calling thread spends in each node of every graph
// it computes to that node's op (a fused group counts as its first node's op); turning it on clears
// the sums. Off costs one load per node.
GGML_API void ggml_cpu_op_times_enable(bool on);
// The sums in nanoseconds, indexed by enum ggml_op, GGML_OP_COUNT entries.
GGML_API void ggml_cpu_op_times_read(uint64_t * ns);
// The matrix products' part of them by the type of their first operand (the weights), indexed by enum
// ggml_type, GGML_TYPE_COUNT entries.
GGML_API void ggml_cpu_product_times_read(uint64_t * ns);

// The CPU backend's waits while op times are on (turning them on clears these too), summed over computes.
struct ggml_cpu_wait_stats {
    uint64_t computes;        // graphs computed
    uint64_t runs;            // points where the threads wait for a node (or a run of siblings) to finish
    uint64_t waits;           // waits a thread entered, at those points or for a node's shared preparation
    uint64_t waits_past_spin; // of them, waits that outlasted the spin and yielded or slept
    uint64_t wait_ns;         // time the threads spent in them, summed over threads
};
GGML_API void ggml_cpu_wait_stats_read(struct ggml_cpu_wait_stats * out);

#ifdef __cplusplus
}
#endif
