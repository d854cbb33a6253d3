// The graph layer's memory interface with every backend buffer admitted first: context buffers
// are measured into the chunks the backend will allocate, each chunk is quoted and reserved, and
// the runner's step buffers come from a pool whose growth is admitted the same way.
#include "ggml_runtime/runner_memory.h"

#include <fmt/format.h>
#include <ggml-alloc.h>
#include <ggml-ext.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "common/assert.h"
#include "common/checked_math.h"
#include "ggml_runtime/cpu_graph.h"
#include "memory_admission/direct_gallocr.h"
#include "memory_admission/native_allocation.h"

namespace vestral::ggml_runtime {

namespace {

using memory_admission::LeasedBuffer;
using memory_admission::NativeMemoryRequest;
using memory_admission::RequestSemantics;

constexpr const char* kStepStage = "cpu-step-buffer";
constexpr const char* kStepPoolResource = "cpu-step-buffer-pool";
constexpr const char* kContextStage = "context-buffer";

// A view borrows its source's memory and a tensor with data is already placed, so neither adds to
// a measurement nor gets space carved for it.
bool needs_storage(const ggml_tensor* t) { return t->data == nullptr && t->view_src == nullptr; }

// bytes adds up padded sizes, while largest_tensor_bytes keeps the biggest size before padding.
struct ContextChunk {
    uint64_t bytes = 0, largest_tensor_bytes = 0;
};

// The split the backend makes of a context's tensors: aligned sizes packed up to the maximum.
std::expected<std::vector<ContextChunk>, GgmlCpuGraphError> measure_chunks(ggml_context* context,
                                                                           ggml_backend_buffer_type_t buft) {
    const size_t alignment = ggml_backend_buft_get_alignment(buft);
    const uint64_t maximum = ggml_backend_buft_get_max_size(buft);
    // The rounding mask below works only for powers of two. This test also rejects zero, for which
    // alignment - 1 would wrap.
    if (!std::has_single_bit(alignment)) {
        return std::unexpected(graph_error::physical_memory_admission(
            "context-buffer/measure", fmt::format("backend buffer alignment is invalid: {}", alignment)));
    }
    std::vector<ContextChunk> chunks;
    ContextChunk open;
    for (ggml_tensor* t = ggml_get_first_tensor(context); t != nullptr; t = ggml_get_next_tensor(context, t)) {
        const uint64_t size = needs_storage(t) ? ggml_backend_buft_get_alloc_size(buft, t) : 0;
        auto padded = checked_add<uint64_t>(size, alignment - 1);
        if (!padded) {
            return std::unexpected(graph_error::physical_memory_admission("context-buffer/measure",
                                                                          "aligned tensor allocation size overflowed usize"));
        }
        // With alignment 32, a size of 100 becomes 131 and is masked down to 128. A size of 0
        // becomes 31 and masks to 0, so tensors without storage needs drop out on the next line.
        const uint64_t aligned = *padded & ~static_cast<uint64_t>(alignment - 1);
        if (aligned == 0) continue;
        auto grown = checked_add(open.bytes, aligned);
        // A chunk closes when the next tensor would pass the maximum or overflow the sum. With a
        // maximum of 100, aligned sizes 64, 64 and 32 give chunks of 64 and 96. Because an empty
        // chunk never closes, a tensor larger than the maximum is put in a chunk of its own
        // instead of being refused here.
        if (open.bytes != 0 && (!grown || *grown > maximum)) {
            chunks.push_back(open);
            open = {aligned, size};
            continue;
        }
        if (!grown) {
            return std::unexpected(graph_error::physical_memory_admission("context-buffer/measure",
                                                                          "context buffer chunk size overflowed usize"));
        }
        open.bytes = *grown;
        open.largest_tensor_bytes = std::max(open.largest_tensor_bytes, size);
    }
    // The last chunk has no successor to close it. A context with nothing to place yields an empty
    // list, which the caller treats as success.
    if (open.bytes != 0) chunks.push_back(open);
    return chunks;
}

// Describes one backend buffer for admission, with the backend handles passed as plain integers.
// The id must equal the key of the matching entry in the per-request semantics map.
NativeMemoryRequest buffer_request(uint64_t id, ggml_backend_t backend, ggml_backend_buffer_type_t buft, uint32_t usage,
                                   uint64_t bytes, uint64_t largest) {
    NativeMemoryRequest r = memory_admission::new_native_memory_request();
    r.request_kind = GGML_MEMORY_REQUEST_BUFFER;
    r.buffer_usage = usage;
    r.request_id = id;
    r.primary_backend = reinterpret_cast<uintptr_t>(backend);
    r.buffer_type = reinterpret_cast<uintptr_t>(buft);
    r.requested_bytes = bytes;
    r.largest_tensor_bytes = largest;
    return r;
}

// Places every tensor of the step context in the buffer from its start; views follow their source.
bool carve_step_tensors(ggml_context* context, ggml_backend_buffer_t buffer) {
    // This allocator only moves forward through the buffer, so one pass is enough. Tensors are
    // visited in creation order, which puts a source before its views and gives it a buffer by the
    // time they are reached.
    ggml_tallocr talloc = ggml_tallocr_new(buffer);
    for (ggml_tensor* t = ggml_get_first_tensor(context); t != nullptr; t = ggml_get_next_tensor(context, t)) {
        if (needs_storage(t)) {
            if (ggml_tallocr_alloc(&talloc, t) != GGML_STATUS_SUCCESS) return false;
        } else if (t->view_src != nullptr && t->buffer == nullptr && t->view_src->buffer != nullptr) {
            if (ggml_backend_view_init(t) != GGML_STATUS_SUCCESS) return false;
        }
    }
    return true;
}

// Undoes a carve that stopped partway. Matching on the buffer leaves tensors placed elsewhere
// untouched, and without this step the cleared ones would point into memory that the pool may lend
// to another graph.
void clear_placements(ggml_context* context, ggml_backend_buffer_t buffer) {
    for (ggml_tensor* t = ggml_get_first_tensor(context); t != nullptr; t = ggml_get_next_tensor(context, t)) {
        if (t->buffer == buffer) {
            t->buffer = nullptr;
            t->data = nullptr;
        }
    }
}

}  // namespace

// Step buffers of one runner. A graph holds its buffer while it lives and hands it back when
// dropped; the pool keeps the largest idle buffer. Growth never frees a buffer a graph holds, and
// two live graphs never share one.
class StepBufferPool {
public:
    // The backend handle is borrowed, and take uses it for each growth, so it must still be valid
    // then.
    explicit StepBufferPool(ggml_backend_t backend) : backend_(backend) {}

    // Hands the caller sole ownership of a buffer of at least the requested size and leaves
    // nothing idle on success. On failure the idle buffer stays where it was, still usable by a
    // smaller graph.
    std::expected<std::unique_ptr<LeasedBuffer>, GgmlCpuGraphError> take(ggml_backend_buffer_type_t buft, uint64_t bytes) {
        if (idle_ && ggml_backend_buffer_get_size(idle_->buffer()) >= bytes) return std::move(idle_);
        // An idle buffer too small is replaced by one at least twice its size. With none idle (a live
        // graph holds it) the graph gets what it needs: doubling then would grow the pool on every
        // graph built beside a kept one.
        uint64_t doubled = 0;
        // With 100 bytes idle, a request for 120 gets 200 and one for 500 gets 500; with none
        // idle, doubled stays 0 and the request decides. The builtin stores the wrapped product on
        // overflow, so that case is set to the largest value instead.
        if (idle_ && __builtin_mul_overflow(uint64_t{ggml_backend_buffer_get_size(idle_->buffer())}, uint64_t{2}, &doubled))
            doubled = std::numeric_limits<uint64_t>::max();
        const uint64_t capacity = std::max(bytes, doubled);
        // The mask 0x18 sets bits 3 and 4 of the live phases. The same semantics serve the single
        // request and the admission as a whole.
        const RequestSemantics semantics{kStepPoolResource, 3, 0x18};
        auto admitted = memory_admission::admit_backend_requests(
            kStepStage, backend_, {buffer_request(1, backend_, buft, GGML_BACKEND_BUFFER_USAGE_COMPUTE, capacity, 0)},
            {{1, semantics}}, semantics);
        if (!admitted) return std::unexpected(admitted.error());
        auto allocated = memory_admission::run_allocation_transaction(
            std::move(*admitted),
            [&]() -> std::expected<ggml_backend_buffer_t, GgmlCpuGraphError> {
                // Guards the narrowing cast below on platforms where size_t is smaller than 64
                // bits.
                if (capacity > std::numeric_limits<size_t>::max()) return std::unexpected(memory_admission::backend_allocation_failure(kStepPoolResource));
                ggml_backend_buffer_t b = ggml_backend_buft_alloc_buffer(buft, static_cast<size_t>(capacity));
                if (b == nullptr) return std::unexpected(memory_admission::backend_allocation_failure(kStepPoolResource));
                return b;
            },
            std::nullopt);
        if (!allocated) return std::unexpected(memory_admission::allocation_transaction_failure(kStepStage, allocated.error(), true));
        // Dropped only once the replacement exists, so a failed growth costs nothing. Until this
        // line both buffers are allocated at once.
        idle_.reset();  // too small for this graph, so it will not serve later ones either
        return std::make_unique<LeasedBuffer>(std::move(*allocated));
    }

    // Keeps the larger of the returned and the idle buffer, and the idle one on a tie. The loser
    // is released: on the early return when the parameter goes out of scope, otherwise by the
    // assignment to idle_.
    void give_back(std::unique_ptr<LeasedBuffer> buffer) {
        if (idle_ && ggml_backend_buffer_get_size(idle_->buffer()) >= ggml_backend_buffer_get_size(buffer->buffer())) return;
        // Clears what the backend recorded for the previous graph's tensors before the buffer is
        // lent again.
        ggml_backend_buffer_reset(buffer->buffer());
        idle_ = std::move(buffer);
    }

    // Touches only the idle buffer. One held by a live graph is unaffected and can fill the idle
    // place again when it comes back.
    void release_idle() { idle_.reset(); }
    uint64_t idle_bytes() const { return idle_ ? ggml_backend_buffer_get_size(idle_->buffer()) : 0; }

private:
    ggml_backend_t backend_;
    // Null at the start, while the buffer is lent out, and after release_idle.
    std::unique_ptr<LeasedBuffer> idle_;
};

namespace {

// Ties a buffer's return to the graph's lifetime: destruction gives it back. The shared pointer
// keeps the pool alive until then, even if the runner has dropped its own reference. buffer_ must
// not be null, since give_back dereferences it.
class PooledStepBuffer final : public StepBufferLease {
public:
    PooledStepBuffer(std::shared_ptr<StepBufferPool> pool, std::unique_ptr<LeasedBuffer> buffer)
        : pool_(std::move(pool)), buffer_(std::move(buffer)) {}
    ~PooledStepBuffer() override { pool_->give_back(std::move(buffer_)); }
    const LeasedBuffer& buffer() const { return *buffer_; }
    uint64_t bytes() const override { return ggml_backend_buffer_get_size(buffer_->buffer()); }

private:
    std::shared_ptr<StepBufferPool> pool_;
    std::unique_ptr<LeasedBuffer> buffer_;
};

}  // namespace

std::shared_ptr<StepBufferPool> new_step_buffer_pool(ggml_backend_t backend) {
    return std::make_shared<StepBufferPool>(backend);
}

void free_step_buffer(StepBufferPool& pool) { pool.release_idle(); }
uint64_t idle_step_buffer_bytes(const StepBufferPool& pool) { return pool.idle_bytes(); }

// Gives a graph's tensors their storage and may be called repeatedly. Poisoned graphs are refused
// first, and a graph with a direct allocator goes its own way. Otherwise the first call takes a
// pool buffer, and later calls only check that the earlier allocation still belongs to this graph.
std::expected<void, GgmlCpuGraphError> allocate_step_buffer_tensors(RunnerGraph& graph) {
    if (graph.scheduler_poisoned()) return std::unexpected(graph_error::simple(GraphErrorKind::SchedulerPoisoned));
    if (graph.poisoned) return std::unexpected(graph_error::simple(GraphErrorKind::SessionPoisoned));
    if (graph.direct_gallocr) return allocate_graph_direct_gallocr(graph, graph.prepared);
    if (graph.allocation_started) {
        // The scheduler records one owning graph at a time. If another graph's sequence is there,
        // this graph's allocation has been displaced and must be made again.
        if (graph.prepared != nullptr && graph.scheduler && graph.scheduler->allocation_owner != graph.graph_sequence) {
            return allocate_graph_with_scheduler(graph, graph.prepared);
        }
        if (graph.step_buffer) {
            // The cast relies on step_buffer holding nothing but the PooledStepBuffer that this
            // function stores below.
            const auto& owner = static_cast<const PooledStepBuffer&>(*graph.step_buffer).buffer().owner();
            if (owner) owner->settle_to_current_job();
        }
        return {};
    }
    ggml_backend_t backend = graph.backend->get();
    if (ggml_backend_get_device(backend) == nullptr) return std::unexpected(memory_admission::backend_without_device());
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    if (buft == nullptr) return std::unexpected(memory_admission::backend_allocation_failure(ggml_backend_name(backend)));
    // Computes the size without allocating. Zero means that no tensor needs storage, so the graph
    // is marked started without borrowing from the pool.
    const uint64_t required = ggml_backend_alloc_ctx_tensors_from_buft_size(graph.context, buft);
    if (required != 0) {
        auto buffer = graph.step_pool->take(buft, required);
        if (!buffer) return std::unexpected(buffer.error());
        ggml_backend_buffer_t raw = (*buffer)->buffer();
        VESTRAL_ASSERT(raw != nullptr, "native memory allocation owner is present until Drop");
        // Wrapped before carving so that the failure return below hands the buffer back to the
        // pool through the destructor. That happens after clear_placements has run, so no tensor
        // still refers to it by then.
        auto step_buffer = std::make_unique<PooledStepBuffer>(graph.step_pool, std::move(*buffer));
        if (!carve_step_tensors(graph.context, raw)) {
            clear_placements(graph.context, raw);
            return std::unexpected(memory_admission::backend_allocation_failure(kStepPoolResource));
        }
        graph.step_buffer = std::move(step_buffer);
    }
    // Only now: a graph marked before its tensors had storage would pass every later call.
    graph.allocation_started = true;
    return {};
}

// Goes beyond measuring: it admits every chunk, allocates the buffer and returns its owner.
// Admission comes before allocation, so a refused context has taken no backend memory. A context
// with nothing to place succeeds with an allocation that holds no buffer.
std::expected<std::unique_ptr<ContextBufferAllocation>, GgmlCpuGraphError> measure_context_buffer(
    ggml_context* context, ggml_backend_t backend, int32_t buffer_usage, ContextBufferDescriptor descriptor) {
    if (ggml_backend_get_device(backend) == nullptr) return std::unexpected(memory_admission::backend_without_device());
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    if (buft == nullptr) {
        return std::unexpected(graph_error::physical_memory_admission("context-buffer/describe", "backend returned no default buffer type"));
    }
    // Checked before the cast to an unsigned type below, which would turn a negative usage into a
    // large one.
    if (buffer_usage < 0 || buffer_usage > GGML_BACKEND_BUFFER_USAGE_COMPUTE) {
        return std::unexpected(graph_error::physical_memory_admission(
            "context-buffer/describe", fmt::format("negative or out-of-range buffer usage {}", buffer_usage)));
    }
    auto chunks = measure_chunks(context, buft);
    if (!chunks) return std::unexpected(chunks.error());
    if (chunks->empty()) return std::make_unique<ContextBufferAllocation>(std::nullopt, nullptr);
    const RequestSemantics semantics{descriptor.label, descriptor.lifetime, descriptor.live_phases};
    std::vector<NativeMemoryRequest> requests;
    std::map<uint64_t, RequestSemantics> per_request;
    // Request ids start at 1 but chunk labels at 0. For the label "weights" and two chunks,
    // request 1 is "weights-chunk-0" and request 2 is "weights-chunk-1". Both the request and its
    // map entry use i + 1 and must stay in step.
    for (size_t i = 0; i < chunks->size(); ++i) {
        const auto& c = (*chunks)[i];
        requests.push_back(buffer_request(i + 1, backend, buft, static_cast<uint32_t>(buffer_usage), c.bytes, c.largest_tensor_bytes));
        per_request[i + 1] = {fmt::format("{}-chunk-{}", descriptor.label, i), descriptor.lifetime, descriptor.live_phases};
    }
    auto admitted = memory_admission::admit_backend_requests(kContextStage, backend, std::move(requests), std::move(per_request), semantics);
    if (!admitted) return std::unexpected(admitted.error());
    // Collected before allocating, because afterwards newly placed tensors could not be told from
    // those that already had a buffer. Only the former may be cleared on failure.
    std::vector<ggml_tensor*> unplaced;
    for (ggml_tensor* t = ggml_get_first_tensor(context); t != nullptr; t = ggml_get_next_tensor(context, t)) {
        if (t->buffer == nullptr) unplaced.push_back(t);
    }
    auto allocated = memory_admission::run_allocation_transaction(
        std::move(*admitted),
        [&]() -> std::expected<ggml_backend_buffer_t, GgmlCpuGraphError> {
            // ggml makes its own split here, which measure_chunks has to mirror for the admitted
            // sizes to match. It also returns null when nothing needs storage; the early return
            // for an empty chunk list keeps that from being taken for a failure.
            ggml_backend_buffer_t b = ggml_backend_alloc_ctx_tensors(context, backend);
            if (b == nullptr) return std::unexpected(memory_admission::backend_allocation_failure(ggml_backend_name(backend)));
            return b;
        },
        buffer_usage);
    if (!allocated) {
        // The buffer is gone: no tensor may keep pointing into it.
        for (ggml_tensor* t : unplaced) {
            t->buffer = nullptr;
            t->data = nullptr;
        }
        return std::unexpected(memory_admission::allocation_transaction_failure(kContextStage, allocated.error(), true));
    }
    return std::make_unique<ContextBufferAllocation>(std::move(*allocated));
}

// Adds up the step buffer, the direct allocator's measured bytes and the scheduler's buffers on
// all its backends. The scheduler counts only while this graph owns its allocation, so its buffers
// are not charged to several graphs at once.
uint64_t graph_working_bytes(const RunnerGraph& graph) {
    uint64_t bytes = graph.step_buffer ? graph.step_buffer->bytes() : 0;
    if (graph.direct_gallocr) bytes += graph.direct_gallocr->measured_bytes;
    if (graph.scheduler && graph.scheduler->allocation_owner == graph.graph_sequence) {
        ggml_backend_sched_t sched = graph.scheduler->sched;
        for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
            bytes += ggml_backend_sched_get_buffer_size(sched, ggml_backend_sched_get_backend(sched, i));
        }
    }
    return bytes;
}

// An arena's storage is a leased context buffer: the arena is made, filled and dropped here.
StaticTensorArena::StaticTensorArena(LabelledGgmlContext context, SharedBackend backend, bool direct)
    : backend(std::move(backend)), direct(direct), context_(std::move(context)) {}

StaticTensorArena::StaticTensorArena(StaticTensorArena&&) noexcept = default;

StaticTensorArena::~StaticTensorArena() = default;

// Zero until allocate_static_arena_tensor has given the arena storage.
uint64_t static_arena_bytes(const StaticTensorArena& arena) {
    return arena.storage ? ggml_backend_buffer_get_size(arena.storage->buffer()) : 0;
}

// Does nothing once storage exists, so repeated calls keep the same buffer. A failure leaves
// storage unset, and a later call tries again.
std::expected<void, GgmlCpuGraphError> allocate_static_arena_tensor(StaticTensorArena& arena) {
    if (arena.storage) return {};
    // In ggml, usage 2 marks a compute buffer and 1 a weights buffer. The mask 0x3F sets bits 0 to
    // 5, so the arena counts as alive in all six phases.
    auto storage = measure_context_buffer(arena.context(), arena.backend->get(), arena.second_flag ? 2 : 1,
                                          ContextBufferDescriptor{"static-tensor-arena", 3, 0x3F});
    if (!storage) return std::unexpected(storage.error());
    arena.storage = std::move(*storage);
    return {};
}

}  // namespace vestral::ggml_runtime
