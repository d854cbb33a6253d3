// A registered device that computes with the CPU kernels and reports a configured identity, with
// fault injection on its backend, buffers and memory interface.
#include "ggml-test-hooks.h"

#include "../src/backend/ggml-backend-impl.h"
#include "ggml-cpu.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reported as the buffer type's alignment and used to round quoted sizes. It must stay a power of
// two, because fill() rounds with a bit mask.
constexpr size_t DEVICE_ALIGNMENT = 256;

// The memory interface's callbacks are handed only the table pointer. of_api() casts it back to
// the holder to find the device, which works only while api is the first member.
struct memory_api_holder {
    ggml_backend_memory_api_v1 api; // first: the table pointer is the holder pointer
    ggml_test_device * device;
};

// The same layout rule as above: lifecycle_observe() casts the table pointer to this holder, so
// api has to stay first.
struct lifecycle_api_holder {
    ggml_backend_graph_lifecycle_api_v1 api;
    ggml_test_device * device;
};

// What a backend's context points to: the device it belongs to and its own CPU backend, which does
// the real computing and is freed with it in backend_free().
struct sim_backend {
    ggml_test_device * device;
    ggml_backend_t cpu;
};

} // namespace

// Holds the registration, device and buffer type as members, whose addresses are handed out, so
// the object must never move. The configuration and strings are written before registration and
// read later without the lock; the mutex guards the counters, generation and script that change
// while the device is in use.
struct ggml_test_device {
    ggml_test_device_config config{};
    // Owned copies of the configured texts. The char pointers inside config still point at the
    // caller's memory, so the callbacks read these strings instead.
    std::string name;
    std::string description;
    std::string device_id;
    std::string device_target;
    std::string driver_version;

    std::mutex mutex;
    ggml_test_faults faults{};
    bool lost = false;
    // Stamped into each quote token and compared on reserve. A trim or a change of the lost state
    // raises it, which makes earlier tokens stale.
    uint64_t generation = 1;
    ggml_test_device_counters counters{};
    // The good_ counters record the calls let through since the faults were last set, and are
    // compared with the matching _before_fault limits.
    uint32_t good_computes = 0;
    uint32_t good_quotes = 0;
    uint32_t good_reserves = 0;
    uint32_t good_stats = 0;
    uint32_t skewed_stats = 0;

    ggml_backend_reg reg{};
    ggml_backend_device dev{};
    ggml_backend_buffer_type buft{};
    memory_api_holder memory{};
    lifecycle_api_holder lifecycle{};
    std::vector<ggml_backend_graph_lifecycle_observation_v1> script;
    std::vector<int32_t> script_status;
    // Keeps counting past the end of the script; lifecycle_observe() clamps it when it picks an
    // entry.
    size_t script_pos = 0;

    ggml_backend_buffer_i host_iface{}; // the host buffer functions the device's buffers wrap
    // Buffers and backends whose free was made to fail. They still count as live, and
    // ggml_test_device_destroy() frees them once the faults are cleared.
    std::vector<ggml_backend_buffer_t> kept_buffers;
    std::vector<ggml_backend_t> kept_backends;
    uint64_t backends_live = 0;
    bool destroyed = false;
};

namespace {

ggml_test_device * of_buffer(ggml_backend_buffer_t buffer) {
    return (ggml_test_device *)buffer->buft->context;
}

// A destroyed device stays until its last backend and buffer are freed, as a real one outlives the
// caches that free theirs late (a thread's backends at its exit, a lane's buffers when it stops).
// Called under the device's lock by whoever freed the last of them; the caller deletes it unlocked.
bool orphaned(const ggml_test_device * d) {
    return d->destroyed && d->backends_live == 0 && d->counters.buffers_live == 0;
}

// Returns a copy, so a caller can go on with one consistent set of faults without holding the lock
// while another thread changes them.
ggml_test_faults faults_of(ggml_test_device * d) {
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->faults;
}

// ---- buffers ----

int32_t buffer_free(ggml_backend_buffer_t buffer) {
    // Taken before the buffer is released, because the device is reached through the buffer.
    ggml_test_device * d = of_buffer(buffer);
    int32_t status = 0;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // A refused free leaves the live counters untouched, so the buffer goes on using up the
        // device's heap.
        if (d->faults.buffer_free_status != 0) {
            d->kept_buffers.push_back(buffer);
            return d->faults.buffer_free_status;
        }
        d->counters.buffers_live--;
        d->counters.bytes_live -= buffer->size;
        status = d->host_iface.free_buffer(buffer);
        last = orphaned(d);
    }
    // The mutex is a member of the device, so the lock's scope has to end before the device is
    // deleted.
    if (last) {
        delete d;
    }
    return status;
}

// Counts every read, failed ones included, then passes it to the saved host function. The copy
// itself runs outside the lock.
enum ggml_status buffer_get(ggml_backend_buffer_t buffer, const struct ggml_tensor * tensor, void * data,
                            size_t offset, size_t size) {
    ggml_test_device * d = of_buffer(buffer);
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->counters.tensor_gets++;
        if (d->faults.tensor_get_status != 0) {
            return (enum ggml_status)d->faults.tensor_get_status;
        }
    }
    return d->host_iface.get_tensor(buffer, tensor, data, offset, size);
}

const char * buft_name(ggml_backend_buffer_type_t buft) {
    return ((ggml_test_device *)buft->context)->name.c_str();
}

// Allocates ordinary host memory and then replaces two of the buffer's functions, so that frees
// and reads pass through the device's counters and faults while the other functions stay the
// host's own.
ggml_backend_buffer_t buft_alloc(ggml_backend_buffer_type_t buft, size_t size) {
    auto * d = (ggml_test_device *)buft->context;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // The heap limit applies to the sum of live buffers: with a total of 1000 bytes and 800
        // live, a request for 200 passes and one for 201 returns null.
        if (d->faults.fail_buffer_alloc || d->lost || d->counters.bytes_live + size > d->config.memory_total) {
            return nullptr;
        }
    }
    ggml_backend_buffer_t buffer = ggml_backend_host_buffer_alloc(buft, size);
    if (!buffer) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    // The original functions have to be saved before the next two lines overwrite them; otherwise
    // buffer_free() and buffer_get() would call themselves.
    d->host_iface = buffer->iface;
    buffer->iface.free_buffer = buffer_free;
    buffer->iface.get_tensor = buffer_get;
    d->counters.buffers_live++;
    d->counters.bytes_live += size;
    return buffer;
}

size_t buft_alignment(ggml_backend_buffer_type_t) {
    return DEVICE_ALIGNMENT;
}

// A configured limit of 0 becomes SIZE_MAX, so callers can compare sizes without a special case.
size_t buft_max_size(ggml_backend_buffer_type_t buft) {
    const size_t max = ((ggml_test_device *)buft->context)->config.max_buffer_size;
    return max ? max : SIZE_MAX;
}

bool buft_is_host(ggml_backend_buffer_type_t buft) {
    return ((ggml_test_device *)buft->context)->config.host_buffers;
}

// ---- backend ----

ggml_test_device * of_backend(ggml_backend_t backend) {
    return ((sim_backend *)backend->context)->device;
}

const char * backend_name(ggml_backend_t backend) {
    return of_backend(backend)->name.c_str();
}

// Frees the CPU backend and the context, then drops the live count. If the device has already been
// destroyed and this was the last thing alive on it, the device is deleted here.
int32_t backend_free(ggml_backend_t backend) {
    ggml_test_device * d = of_backend(backend);
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->faults.backend_free_status != 0) {
            d->kept_backends.push_back(backend);
            return d->faults.backend_free_status;
        }
    }
    auto * ctx = (sim_backend *)backend->context;
    // Done without the lock; the backend is still counted as live at this point, so no other free
    // can find the device orphaned and delete it.
    ggml_backend_free(ctx->cpu);
    delete ctx;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->backends_live--;
        last = orphaned(d);
    }
    if (last) {
        delete d;
    }
    return 0;
}

// A helper process as some drivers start one: it keeps the descriptors it inherited and writes to
// standard error until no one reads it (two minutes at most), long after the computing process ends.
void leave_helper_behind() {
    static std::atomic<bool> left{false};
    // Only the first call in the process forks. The parent, later callers and a failed fork all
    // return here; only the child goes on.
    if (left.exchange(true) || ::fork() != 0) return;
    const timespec pause{0, 200'000'000};
    // 600 rounds of 200 ms make the two minutes. The loop ends sooner when a write doesn't deliver
    // its one byte.
    for (int i = 0; i < 600 && ::write(2, ".", 1) == 1; ++i) ::nanosleep(&pause, nullptr);
    ::_exit(0);
}

// Decides under the lock whether this compute fails, then applies the process-level failures, and
// finally either reports the injected status or runs the graph on the CPU backend.
enum ggml_status backend_compute(ggml_backend_t backend, struct ggml_cgraph * cgraph,
                                 const struct ggml_backend_compute_control * control) {
    ggml_test_device * d = of_backend(backend);
    // One snapshot serves the whole call, so changing the faults during a compute affects only
    // later ones; a compute that already hangs is not released by it.
    const ggml_test_faults f = faults_of(d);
    enum ggml_status status = GGML_STATUS_SUCCESS;
    bool inject = false;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->counters.computes++;
        // Being lost takes precedence over a configured compute status and ignores
        // computes_before_fault.
        if (d->lost) {
            status = GGML_STATUS_DEVICE_LOST;
            inject = true;
        } else if (f.compute_status != 0 && d->good_computes >= f.computes_before_fault) {
            status = (enum ggml_status)f.compute_status;
            inject = true;
        } else {
            // Counts only computes that get through. With computes_before_fault at 2, the first
            // two run and the third fails; the count then stays at 2, so later ones fail as well.
            d->good_computes++;
        }
    }
    if (f.compute_failure == 1) {
        std::abort();
    }
    if (f.compute_failure == 4) {
        // Detached as daemon code detaches: whatever pipes a parent reads are closed, so only its
        // time limit can end the hang.
        const int null_out = ::open("/dev/null", O_WRONLY);
        ::dup2(null_out, 1);
        ::dup2(null_out, 2);
        ::close_range(3, ~0U, 0);
    }
    if (f.compute_failure == 5) leave_helper_behind();
    // Sleeps with the lock released, so other threads can still query the device or change its
    // state during the hang.
    while (f.compute_failure == 2 || f.compute_failure == 4) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // An injected failure skips the kernels altogether, so the graph's outputs are not written.
    // The capability is filled in here because no CPU compute does it.
    if (inject) {
        control->capability->mechanism = GGML_CANCEL_MECHANISM_COOPERATIVE;
        control->capability->observation_granularity = GGML_CANCEL_GRANULARITY_NODE;
    } else {
        ggml_backend_t cpu = ((sim_backend *)backend->context)->cpu;
        // Calls the CPU backend's function directly with the caller's control, so the CPU's own
        // status and capability come back through it.
        status = cpu->iface.graph_compute(cpu, cgraph, control);
        if (f.compute_failure == 3 && status == GGML_STATUS_SUCCESS && ggml_graph_n_nodes(cgraph) > 0) {
            // Index -1 selects the last node, taken as the graph's result. Only a non-empty f32
            // result is changed; other types pass through unaltered.
            struct ggml_tensor * out = ggml_graph_node(cgraph, -1);
            if (out->type == GGML_TYPE_F32 && ggml_nelements(out) > 0) {
                // One NaN, first, so a check must carry it past the finite values after it.
                static_cast<float *>(out->data)[0] = std::numeric_limits<float>::quiet_NaN();
            }
        }
    }
    // Comes last so that it replaces the capability on both paths, injected failure and real
    // compute.
    if (f.override_capability) {
        control->capability->mechanism = f.capability_mechanism;
        control->capability->observation_granularity = f.capability_granularity;
    }
    return status;
}

int32_t backend_set_n_threads(ggml_backend_t backend, int n_threads) {
    return ggml_backend_set_n_threads_if_supported(((sim_backend *)backend->context)->cpu, n_threads);
}

const ggml_backend_memory_api_v1 * backend_memory_api(ggml_backend_t backend) {
    return &of_backend(backend)->memory.api;
}

// Returns null without a script, so whether the interface exists can change between calls as a
// test sets or removes the script.
const ggml_backend_graph_lifecycle_api_v1 * backend_lifecycle_api(ggml_backend_t backend) {
    ggml_test_device * d = of_backend(backend);
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->script.empty() ? nullptr : &d->lifecycle.api;
}

int32_t lifecycle_observe(const ggml_backend_graph_lifecycle_api_v1 * api, ggml_backend_t, struct ggml_cgraph *,
                          ggml_backend_graph_lifecycle_observation_v1 * out) {
    ggml_test_device * d = ((const lifecycle_api_holder *)api)->device;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->script.empty()) {
        return GGML_STATUS_FAILED;
    }
    // Past the end, the last entry is used again: a script of two entries gives 0, 1, 1, 1 and so
    // on. The emptiness check above keeps size() - 1 from wrapping.
    const size_t i = d->script_pos < d->script.size() ? d->script_pos : d->script.size() - 1;
    d->script_pos++;
    d->counters.lifecycle_observations++;
    *out = d->script[i];
    // The status list, when given, has the same length as the script, so one index serves both.
    return d->script_status.empty() ? 0 : d->script_status[i];
}

const ggml_backend_i SIM_BACKEND_I = {
    backend_name, backend_free, nullptr, backend_compute, backend_set_n_threads, backend_memory_api,
    backend_lifecycle_api,
};

// ---- device ----

ggml_test_device * of_dev(ggml_backend_dev_t dev) {
    return (ggml_test_device *)dev->context;
}

const char * dev_name(ggml_backend_dev_t dev) {
    return of_dev(dev)->name.c_str();
}

const char * dev_description(ggml_backend_dev_t dev) {
    return of_dev(dev)->description.c_str();
}

// Free memory is the configured heap less the bytes of live buffers; the machine's real memory
// plays no part.
void dev_memory(ggml_backend_dev_t dev, size_t * free, size_t * total) {
    ggml_test_device * d = of_dev(dev);
    std::lock_guard<std::mutex> lock(d->mutex);
    *total = d->config.memory_total;
    *free = d->config.memory_total - d->counters.bytes_live;
}

enum ggml_backend_dev_type dev_type(ggml_backend_dev_t dev) {
    return of_dev(dev)->config.type;
}

void dev_props(ggml_backend_dev_t dev, struct ggml_backend_dev_props * props) {
    ggml_test_device * d = of_dev(dev);
    props->name = d->name.c_str();
    props->description = d->description.c_str();
    // Takes the device's lock itself. The mutex isn't recursive, so this function must not be
    // called with the lock held.
    dev_memory(dev, &props->memory_free, &props->memory_total);
    props->type = d->config.type;
    props->device_id = d->device_id.empty() ? nullptr : d->device_id.c_str();
    props->caps = {false, false, false, false};
}

ggml_backend_t dev_init(ggml_backend_dev_t dev, const char *) {
    if (of_dev(dev)->faults.fail_backend_init) {
        return nullptr;
    }
    // Each backend gets a CPU backend of its own, so thread settings on one don't go through
    // another's.
    auto * ctx = new (std::nothrow) sim_backend{of_dev(dev), ggml_backend_cpu_init()};
    if (!ctx || !ctx->cpu) {
        if (ctx) {
            ggml_backend_free(ctx->cpu);
        }
        delete ctx;
        return nullptr;
    }
    auto * backend = new (std::nothrow) ggml_backend{SIM_BACKEND_I, dev, ctx};
    if (!backend) {
        ggml_backend_free(ctx->cpu);
        delete ctx;
        return nullptr;
    }
    // Counted only once everything has been created, so the failure paths above have no count to
    // undo.
    std::lock_guard<std::mutex> lock(of_dev(dev)->mutex);
    of_dev(dev)->backends_live++;
    return backend;
}

ggml_backend_buffer_type_t dev_buffer_type(ggml_backend_dev_t dev) {
    return &of_dev(dev)->buft;
}

bool refuses(const ggml_test_faults & f, const struct ggml_tensor * t) {
    // The mask has 64 bits, so the range test keeps the shift defined. A mask of 2 has bit 1 set
    // and refuses type 1, f16. A null tensor is never refused.
    return t && t->type >= 0 && t->type < 64 && ((f.refused_types >> t->type) & 1u);
}

// The CPU kernels decide, judged on operand shapes and types only.
bool dev_supports_op(ggml_backend_dev_t dev, const struct ggml_tensor * op) {
    const ggml_test_faults f = faults_of(of_dev(dev));
    if (refuses(f, op)) {
        return false;
    }
    struct ggml_tensor node = *op;
    struct ggml_tensor srcs[GGML_MAX_SRC];
    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        if (op->src[i]) {
            if (refuses(f, op->src[i])) {
                return false;
            }
            srcs[i] = *op->src[i];
            // Clearing the buffers on the copies hides where the operands live, so this device's
            // buffer type can't sway the CPU's answer. The caller's tensors stay unchanged.
            srcs[i].buffer = nullptr;
            node.src[i] = &srcs[i];
        }
    }
    node.buffer = nullptr;
    return ggml_backend_dev_supports_op(ggml_backend_reg_dev_get(ggml_backend_cpu_reg(), 0), &node);
}

// Accepts its own buffer type, and any host buffer type only when the device is configured as
// host-like.
bool dev_supports_buft(ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft) {
    return buft == &of_dev(dev)->buft || (of_dev(dev)->config.host_buffers && ggml_backend_buft_is_host(buft));
}

uint32_t dev_pci_vendor_id(ggml_backend_dev_t dev) {
    return of_dev(dev)->config.pci_vendor_id;
}

const char * reg_name(ggml_backend_reg_t reg) {
    return ((ggml_test_device *)reg->context)->name.c_str();
}

size_t reg_device_count(ggml_backend_reg_t reg) {
    return ((ggml_test_device *)reg->context)->config.no_devices ? 0 : 1;
}

// Copies the text with its terminator, so it must be strictly shorter than the capacity: "abc"
// needs 4 bytes. An empty text counts as not available; on false nothing is written to out.
bool copy_text(const std::string & text, char * out, size_t out_capacity) {
    if (text.empty() || text.size() >= out_capacity) {
        return false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

bool dev_device_target(ggml_backend_dev_t dev, char * out, size_t out_capacity) {
    return copy_text(of_dev(dev)->device_target, out, out_capacity);
}

bool dev_driver_version(ggml_backend_dev_t dev, char * out, size_t out_capacity) {
    return copy_text(of_dev(dev)->driver_version, out, out_capacity);
}

// Hands out the two text queries by name and null for anything else. Callers must cast the pointer
// back to the signature of dev_device_target.
void * reg_proc_address(ggml_backend_reg_t, const char * name) {
    if (std::strcmp(name, GGML_BACKEND_DEV_TARGET_PROC) == 0) {
        return (void *)dev_device_target;
    }
    if (std::strcmp(name, GGML_BACKEND_DEV_DRIVER_PROC) == 0) {
        return (void *)dev_driver_version;
    }
    return nullptr;
}

// Ignores the index, as the registration has at most one device; reg_device_count() tells callers
// whether to ask.
ggml_backend_dev_t reg_device(ggml_backend_reg_t reg, size_t) {
    return &((ggml_test_device *)reg->context)->dev;
}

// ---- memory interface ----

ggml_test_device * of_api(const ggml_backend_memory_api_v1 * api) {
    return ((const memory_api_holder *)api)->device;
}

// Hashes the count and then the raw bytes of the requests, with wrapping 64-bit arithmetic. The
// bytes are taken as they lie in memory, so a quote and its reserve must pass identical request
// structs, unused fields included.
uint64_t digest(const ggml_backend_memory_request_v1 * requests, uint32_t n) {
    uint64_t h = 14695981039346656037ull ^ n;
    const auto * p = (const uint8_t *)requests;
    for (size_t i = 0; requests && i < sizeof(*requests) * n; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

// Builds one item per request and serves both passes: with null items it only counts and sums, and
// with an array it also writes as many items as fit. The caller must hold the device's lock.
int32_t fill(ggml_test_device * d, const ggml_backend_memory_request_v1 * requests, uint32_t n,
             ggml_backend_memory_quote_item_v1 * items, uint32_t * inout_count, uint64_t * aggregate,
             uint32_t extra) {
    const uint32_t capacity = items ? *inout_count : 0;
    *aggregate = 0;
    for (uint32_t i = 0; i < n; ++i) {
        ggml_backend_memory_quote_item_v1 item;
        std::memset(&item, 0, sizeof(item));
        item.struct_size = sizeof(item);
        item.request_id = requests[i].request_id;
        item.confidence_flags = d->config.item_confidence_flags ? d->config.item_confidence_flags
                                                                : GGML_QUOTE_ITEM_EXACT_SIZED;
        std::memcpy(item.device_uuid, d->config.device_uuid, 16);
        item.memory_kind = d->config.memory_kind;
        item.alignment_bytes = DEVICE_ALIGNMENT;
        uint64_t bytes = 0;
        switch (requests[i].request_kind) {
        case GGML_MEMORY_REQUEST_GRAPH_PRIVATE:
            bytes = d->config.graph_private_bytes;
            break;
        case GGML_MEMORY_REQUEST_HOST_IMPORT:
            bytes = requests[i].host_region_bytes;
            break;
        case GGML_MEMORY_REQUEST_BUFFER:
        case GGML_MEMORY_REQUEST_GRAPH_CHUNK:
            // Rounds up to the next multiple of 256: 1 becomes 256, 256 stays, 257 becomes 512 and
            // 0 stays 0.
            bytes = (requests[i].requested_bytes + DEVICE_ALIGNMENT - 1) & ~(uint64_t)(DEVICE_ALIGNMENT - 1);
            break;
        default:
            // An unknown kind fails the whole call before the count is updated, though earlier
            // items may already have been written.
            return GGML_STATUS_FAILED;
        }
        item.quoted_bytes = item.peak_bytes = item.resident_bytes = item.minimum_bytes = bytes;
        *aggregate += bytes;
        // Items beyond the capacity are dropped, but the count still covers them, so the caller
        // can see that its array was too small.
        if (i < capacity) {
            items[i] = item;
        }
    }
    *inout_count = n + (items ? extra : 0);
    return GGML_STATUS_SUCCESS;
}

int32_t api_info(const ggml_backend_memory_api_v1 *, ggml_backend_memory_info_v1 * info) {
    info->struct_size = sizeof(*info);
    info->heap_count = 1;
    return 0;
}

// Fills the items and issues a token that ties them to the current generation and these exact
// requests. api_reserve() accepts the token only while both still match.
int32_t api_quote(const ggml_backend_memory_api_v1 * api, const ggml_backend_memory_request_v1 * requests,
                  uint32_t n, ggml_backend_memory_quote_token_v1 * token, ggml_backend_memory_quote_item_v1 * items,
                  uint32_t * inout_count) {
    ggml_test_device * d = of_api(api);
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->faults.quote_status != 0 && d->good_quotes >= d->faults.quotes_before_fault) {
        return d->faults.quote_status;
    }
    // Raised before the requests are examined, so a quote that then fails on an unknown kind
    // counts too.
    d->good_quotes++;
    uint64_t aggregate = 0;
    const int32_t st = fill(d, requests, n, items, inout_count, &aggregate, d->faults.extra_quote_items);
    if (st != 0) {
        return st;
    }
    std::memset(token, 0, sizeof(*token));
    token->struct_size = sizeof(*token);
    token->quote_flags = d->config.quote_flags;
    token->quoted_aggregate_bytes = aggregate;
    token->quote_generation = d->generation;
    const uint64_t h = digest(requests, n);
    std::memcpy(token->opaque, &h, sizeof(h));
    return 0;
}

int32_t api_reserve(const ggml_backend_memory_api_v1 * api, const ggml_backend_memory_request_v1 * requests,
                    uint32_t n, const ggml_backend_memory_quote_token_v1 * token,
                    ggml_backend_memory_quote_item_v1 * items, uint32_t * inout_count) {
    ggml_test_device * d = of_api(api);
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->faults.reserve_status != 0 && d->good_reserves >= d->faults.reserves_before_fault) {
        return d->faults.reserve_status;
    }
    d->good_reserves++;
    uint64_t h = 0;
    std::memcpy(&h, token->opaque, sizeof(h));
    // Rejects a token that is too short, was issued before the last generation change, or belongs
    // to other requests. After a trim the caller has to quote again.
    if (token->struct_size < sizeof(*token) || token->quote_generation != d->generation || h != digest(requests, n)) {
        return GGML_STATUS_FAILED;
    }
    uint64_t aggregate = 0;
    // Passes 0 extra items, so the surplus set by extra_quote_items shows up only in quotes.
    return fill(d, requests, n, items, inout_count, &aggregate, 0);
}

int32_t api_stats(const ggml_backend_memory_api_v1 * api, ggml_backend_dev_t, ggml_backend_t,
                  ggml_backend_memory_stats_v1 * stats, uint32_t * inout_count) {
    ggml_test_device * d = of_api(api);
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->faults.stats_status != 0 && d->good_stats >= d->faults.stats_before_fault) {
        return d->faults.stats_status;
    }
    d->good_stats++;
    // Without an array, or with room for none, only the count of 1 is returned. The call still
    // counts towards stats_before_fault.
    if (stats && *inout_count >= 1) {
        std::memset(stats, 0, sizeof(*stats));
        stats->struct_size = sizeof(*stats);
        std::memcpy(stats->device_uuid, d->config.device_uuid, 16);
        stats->memory_kind = d->config.memory_kind;
        // A limit of 0 skews every call. With a limit of 1 and a skew of 1, a generation of 5 is
        // reported as 6 once and as 5 from then on.
        const bool skewed = d->faults.skewed_stats_calls == 0 || d->skewed_stats < d->faults.skewed_stats_calls;
        if (d->faults.stats_generation_skew != 0 && skewed) d->skewed_stats++;
        // A negative skew works through unsigned wraparound: -1 added to generation 5 gives 4.
        stats->stats_generation = d->generation + (skewed ? static_cast<uint64_t>(d->faults.stats_generation_skew) : 0);
        stats->total_bytes = d->config.memory_total;
        stats->device_used_bytes = d->counters.bytes_live;
        stats->device_free_bytes = d->config.memory_total - d->counters.bytes_live;
        stats->backend_owned_live_bytes = d->counters.bytes_live;
        stats->backend_owned_workspace_bytes = d->config.graph_private_bytes;
        stats->device_health = d->lost ? static_cast<uint32_t>(GGML_DEVICE_HEALTH_LOST) : d->faults.device_health;
        stats->last_status = d->lost ? GGML_STATUS_DEVICE_LOST : 0;
    }
    *inout_count = 1;
    return 0;
}

int32_t api_trim(const ggml_backend_memory_api_v1 * api, ggml_backend_t, uint32_t) {
    ggml_test_device * d = of_api(api);
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->faults.trim_status != 0) {
        return d->faults.trim_status;
    }
    // Frees nothing; its effect is to make the tokens quoted so far stale. A failed trim leaves
    // them valid.
    d->generation++;
    return 0;
}

} // namespace

extern "C" {

// Copies the configuration and wires the tables, with the device itself as the context of each, so
// that every callback can get back to it. Null means a missing or empty name, a zero heap or no
// memory.
struct ggml_test_device * ggml_test_device_create(const struct ggml_test_device_config * config) {
    if (!config || !config->name || config->name[0] == '\0' || config->memory_total == 0) {
        return nullptr;
    }
    auto * d = new (std::nothrow) ggml_test_device();
    if (!d) {
        return nullptr;
    }
    d->config = *config;
    if (d->config.memory_kind == 0) {
        d->config.memory_kind = GGML_MEMORY_KIND_DEVICE_LOCAL;
    }
    d->name = config->name;
    d->description = config->description ? config->description : config->name;
    d->device_id = config->device_id ? config->device_id : "";
    d->device_target = config->device_target ? config->device_target : "";
    d->driver_version = config->driver_version ? config->driver_version : "";
    d->buft = {{buft_name, buft_alloc, buft_alignment, buft_max_size, nullptr, buft_is_host}, &d->dev, d};
    d->dev = {{dev_name, dev_description, dev_memory, dev_type, dev_props, dev_init, dev_buffer_type, nullptr, nullptr,
               dev_supports_op, dev_supports_buft, dev_pci_vendor_id},
              &d->reg,
              d};
    d->reg = {GGML_BACKEND_API_VERSION, {reg_name, reg_device_count, reg_device, reg_proc_address}, d};
    d->memory = {{sizeof(ggml_backend_memory_api_v1), 1, 0, api_info, api_quote, api_reserve, api_stats, api_trim,
                  nullptr},
                 d};
    d->lifecycle = {{sizeof(ggml_backend_graph_lifecycle_api_v1), 1, 0, lifecycle_observe}, d};
    // Registration comes last, because from then on others can find the device and call its
    // functions.
    if (config->register_front) {
        ggml_backend_register_front(&d->reg);
    } else {
        ggml_backend_register(&d->reg);
    }
    return d;
}

void ggml_test_device_destroy(struct ggml_test_device * device) {
    if (!device) {
        return;
    }
    ggml_backend_unregister(&device->reg);
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        // Has to come before the loops below: a fault still in force would refuse the frees again
        // and append to the very vectors being walked. The lock is released first because the free
        // functions take it themselves.
        device->faults = ggml_test_faults{};
    }
    for (ggml_backend_buffer_t b : device->kept_buffers) {
        ggml_backend_buffer_free(b);
    }
    for (ggml_backend_t b : device->kept_backends) {
        ggml_backend_free(b);
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(device->mutex);
        // Set only after the kept objects are gone. Set earlier, freeing the last of them would
        // delete the device in the middle of the loops.
        device->destroyed = true;
        last = orphaned(device);
    }
    if (last) {
        delete device;
    }
}

ggml_backend_dev_t ggml_test_device_get(struct ggml_test_device * device) {
    return device ? &device->dev : nullptr;
}

void ggml_test_device_set_faults(struct ggml_test_device * device, const struct ggml_test_faults * faults) {
    if (device) {
        std::lock_guard<std::mutex> lock(device->mutex);
        device->faults = faults ? *faults : ggml_test_faults{};
        // The limits count from this call, so setting the same faults again gives the full number
        // of good calls once more.
        device->good_computes = 0;
        device->good_quotes = 0;
        device->good_reserves = 0;
        device->good_stats = 0;
        device->skewed_stats = 0;
    }
}

// Returns a copy taken under the lock, so its fields belong to the same moment. The device must
// not be null.
struct ggml_test_device_counters ggml_test_device_get_counters(struct ggml_test_device * device) {
    std::lock_guard<std::mutex> lock(device->mutex);
    return device->counters;
}

void ggml_test_device_set_lost(struct ggml_test_device * device, bool lost) {
    std::lock_guard<std::mutex> lock(device->mutex);
    device->lost = lost;
    // Rises on every call, also when the flag doesn't change, so tokens quoted before it are
    // refused afterwards.
    device->generation++;
}

void ggml_test_device_set_lifecycle_script(struct ggml_test_device * device,
                                           const struct ggml_backend_graph_lifecycle_observation_v1 * observations,
                                           const int32_t * statuses, size_t n) {
    std::lock_guard<std::mutex> lock(device->mutex);
    // A null list is copied as empty whatever n is, and an empty script withdraws the interface.
    // The position restarts, so a new script plays from its first entry.
    device->script.assign(observations, observations + (observations ? n : 0));
    device->script_status.assign(statuses, statuses + (statuses ? n : 0));
    device->script_pos = 0;
}

} // extern "C"

namespace {

// The CPU device's own properties function, saved the first time the import switch is used and
// null until then.
void (*g_cpu_props)(ggml_backend_dev_t, struct ggml_backend_dev_props *) = nullptr;

void cpu_props_without_host_ptr(ggml_backend_dev_t dev, struct ggml_backend_dev_props * props) {
    // The original fills in everything first; only then is the one capability cleared, or it would
    // be overwritten.
    g_cpu_props(dev, props);
    props->caps.buffer_from_host_ptr = false;
}

} // namespace

extern "C" void ggml_test_cpu_set_host_ptr_import(bool enabled) {
    ggml_backend_dev_t cpu = ggml_backend_reg_dev_get(ggml_backend_cpu_reg(), 0);
    // Saved only once. Saving again after a switch-off would store the wrapper itself, which would
    // then call itself without end.
    if (g_cpu_props == nullptr) {
        g_cpu_props = cpu->iface.get_props;
    }
    cpu->iface.get_props = enabled ? g_cpu_props : cpu_props_without_host_ptr;
}
