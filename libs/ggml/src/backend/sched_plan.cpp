// Scheduler memory plans: the working set of a graph, measured without allocating, handed out as
// memory requests, then committed (allocated and bound) in one step.
#include "sched-impl.h"

#include <algorithm>
#include <cstring>
#include <new>

// Tells a caller what memory a graph needs before any buffer grows. Creation splits and plans the
// graph inside the scheduler, then lists the sizes as requests, compute chunks first and private
// memory after them. The split itself stays in the scheduler and the plan only points to it, so
// the scheduler and the graph must live until the commit, and no other graph may be split in
// between. Commit grows the buffers, places the graph and binds it, after which the ordinary
// compute call finds it allocated. Freeing a plan leaves the scheduler and its buffers as they
// are.
struct ggml_backend_sched_memory_plan {
    ggml_backend_sched_t sched;
    struct ggml_cgraph * graph;
    std::vector<ggml_backend_memory_request_v1> items;
    bool committed = false;
};

namespace {

ggml_backend_memory_request_v1 request(uint32_t kind, uint32_t usage, uint64_t id, ggml_backend_t backend,
                                       ggml_backend_buffer_type_t buft, struct ggml_cgraph * graph, uint64_t bytes,
                                       uint64_t largest) {
    ggml_backend_memory_request_v1 r;
    // Fields not set below, and any padding, are then zero when the struct is handed on.
    std::memset(&r, 0, sizeof(r));
    r.struct_size = sizeof(r);
    r.request_kind = kind;
    r.buffer_usage = usage;
    r.request_id = id;
    r.primary_backend = (uint64_t)(uintptr_t)backend;
    r.buffer_type = (uint64_t)(uintptr_t)buft;
    r.graph = (uint64_t)(uintptr_t)graph;
    r.requested_bytes = bytes;
    r.host_region_bytes = largest;
    r.largest_tensor_bytes = largest;
    return r;
}

// Bytes a backend would allocate privately to compute the graph, as its memory interface quotes them.
uint64_t private_bytes(ggml_backend_t backend, struct ggml_cgraph * graph) {
    const struct ggml_backend_memory_api_v1 * api =
        ggml_backend_memory_api_for_backend_v1(backend, ggml_backend_get_device(backend));
    // Zero stands alike for a backend without a memory interface, a failed quote and a real need
    // of nothing; in each case the plan lists no private item.
    if (!api) {
        return 0;
    }
    const ggml_backend_memory_request_v1 req =
        request(GGML_MEMORY_REQUEST_GRAPH_PRIVATE, 0, 1, backend, nullptr, graph, 0, 0);
    ggml_backend_memory_quote_token_v1 token;
    std::memset(&token, 0, sizeof(token));
    token.struct_size = sizeof(token);
    ggml_backend_memory_quote_item_v1 item;
    std::memset(&item, 0, sizeof(item));
    item.struct_size = sizeof(item);
    uint32_t count = 1;
    if (ggml_backend_memory_api_quote_v1(api, &req, 1, &token, &item, &count) != GGML_STATUS_SUCCESS || count != 1) {
        return 0;
    }
    return item.quoted_bytes;
}

} // namespace

extern "C" {

int32_t ggml_backend_sched_memory_plan_create_v1(ggml_backend_sched_t sched, struct ggml_cgraph * graph,
                                                 ggml_backend_sched_memory_plan_t * out_plan) {
    if (out_plan) {
        *out_plan = nullptr;
    }
    if (!sched || !graph || !out_plan) {
        return GGML_STATUS_FAILED;
    }
    try {
        // Splitting first clears the scheduler, so making a plan drops the graph that was
        // allocated before. On success the new split is left in place, because commit works from
        // it.
        if (!sched->split(graph) || !sched->plan()) {
            sched->clear();
            return GGML_STATUS_FAILED;
        }
        auto * plan = new ggml_backend_sched_memory_plan{sched, graph, {}, false};
        uint64_t next_id = 1;
        ggml_gallocr_t galloc = sched->galloc;
        for (size_t b = 0; b < sched->backends.size(); ++b) {
            // Ids count the items and are not backend indexes: planned sizes of 0, 4096 and 8192
            // give id 1 for backend 1 and id 2 for backend 2. The private items below continue the
            // same numbering.
            if (galloc->planned_sizes[b] > 0) {
                plan->items.push_back(request(GGML_MEMORY_REQUEST_GRAPH_CHUNK, GGML_BACKEND_BUFFER_USAGE_COMPUTE,
                                              next_id++, sched->backends[b], sched->bufts[b], graph,
                                              galloc->planned_sizes[b], galloc->planned_largest[b]));
            }
        }
        // A backend's private memory covers only the splits it runs; splits run one after another,
        // so the largest of them is what it needs.
        std::vector<uint64_t> private_by_backend(sched->backends.size(), 0);
        for (const sched_split & s : sched->splits) {
            struct ggml_cgraph view = ggml_internal::graph_view(sched->split_graph, s.i_start, s.i_end);
            uint64_t & most = private_by_backend[(size_t)s.backend_id];
            // Three splits of one backend quoted at 10, 30 and 20 bytes give 30, not 60.
            most = std::max(most, private_bytes(sched->backends[(size_t)s.backend_id], &view));
        }
        for (size_t b = 0; b < sched->backends.size(); ++b) {
            const uint64_t bytes = private_by_backend[b];
            if (bytes > 0) {
                plan->items.push_back(request(GGML_MEMORY_REQUEST_GRAPH_PRIVATE, 0, next_id++, sched->backends[b],
                                              nullptr, graph, bytes, 0));
            }
        }
        *out_plan = plan;
        return GGML_STATUS_SUCCESS;
    } catch (const std::bad_alloc &) {
        sched->clear();
        return GGML_STATUS_ALLOC_FAILED;
    }
}

uint32_t ggml_backend_sched_memory_plan_get_item_count_v1(ggml_backend_sched_memory_plan_t plan) {
    return plan ? (uint32_t)plan->items.size() : 0;
}

bool ggml_backend_sched_memory_plan_get_item_v1(ggml_backend_sched_memory_plan_t plan, uint32_t index,
                                                struct ggml_backend_memory_request_v1 * out_item) {
    // The caller sets struct_size before the call. The whole struct is written, so a smaller one
    // is refused, while a larger one is accepted and its tail stays untouched.
    if (!plan || !out_item || index >= plan->items.size() || out_item->struct_size < sizeof(*out_item)) {
        return false;
    }
    *out_item = plan->items[index];
    return true;
}

int32_t ggml_backend_sched_memory_plan_commit_v2(ggml_backend_sched_memory_plan_t plan, uint32_t * out_mutation) {
    uint32_t mutation = GGML_PLAN_MUTATION_NONE;
    int32_t status = GGML_STATUS_SUCCESS;
    ggml_backend_sched_t sched = plan ? plan->sched : nullptr;
    // The test of plan has to come first, since sched is null without one. A non-null
    // allocated_graph means a graph was bound after the plan was made, and a second commit of the
    // same plan is refused as well.
    if (!plan || plan->committed || sched->split_graph != plan->graph || sched->allocated_graph) {
        // The scheduler was reset or moved on since the plan was made.
        status = GGML_STATUS_FAILED;
    } else {
        try {
            uint32_t flags = 0;
            if (!sched->galloc->grow_buffers(&flags)) {
                status = GGML_STATUS_ALLOC_FAILED; // new buffers were released, old ones kept
            } else if (sched->place() != GGML_STATUS_SUCCESS) {
                status = GGML_STATUS_FAILED;
                // Growing has already succeeded here, so the buffers may differ from before even
                // though the commit failed. The flags tell whether they changed, and only then is
                // the outcome reported as unknown.
                mutation = (flags & GGML_GALLOCR_COMMIT_MUTATED) ? GGML_PLAN_MUTATION_UNKNOWN : GGML_PLAN_MUTATION_NONE;
            } else {
                // Binding makes allocated_graph equal to the plan's graph, which is what lets
                // compute skip a new allocation.
                sched->bind(plan->graph);
                plan->committed = true;
            }
        } catch (const std::bad_alloc &) {
            status = GGML_STATUS_ALLOC_FAILED;
        }
    }
    if (out_mutation) {
        *out_mutation = mutation;
    }
    return status;
}

void ggml_backend_sched_memory_plan_free_v1(ggml_backend_sched_memory_plan_t plan) {
    delete plan;
}

} // extern "C"
