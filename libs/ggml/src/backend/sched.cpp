// Backend scheduler: assigns every node to a backend in priority order, cuts the graph into runs
// of one backend, copies inputs a backend cannot read, and allocates everything with one
// multi-buffer graph allocator.
#include "sched-impl.h"

#include <cstring>
#include <new>

namespace {

// Computes one user graph across several backends, run by run. split() works out the runs and a
// combined graph, plan() has the allocator size that graph, place() puts it into the buffers and
// bind() records it as allocated, so they have to come in this order. compute_splits() then goes
// through the runs and copies each one's inputs before computing it. The caller's nodes point at
// the input copies only between a pair of swap_inputs() calls, made while planning, placing and
// computing. Each split() starts with clear(), which drops the previous graph's state but keeps
// the caller's pins and the allocator.
bool is_view(const struct ggml_tensor * t) {
    return t->view_src != nullptr;
}

// The buffer holding a tensor's storage when it has storage of its own making.
ggml_backend_buffer_t storage_buffer(const struct ggml_tensor * t) {
    const struct ggml_tensor * base = t->view_src ? t->view_src : t;
    return base->data ? base->buffer : nullptr;
}

} // namespace

// The index found here is also the backend's priority and its number in the allocator; -1 means
// this scheduler does not hold the backend.
int ggml_backend_sched::backend_index(ggml_backend_t backend) const {
    for (size_t i = 0; i < backends.size(); ++i) {
        if (backends[i] == backend) {
            return (int)i;
        }
    }
    return -1;
}

// user_assignment is left alone, because split() calls this and still needs the pins set before
// it. Freeing ctx ends the life of the copies and the combined graph, so the splits, the
// assignment and the combined pointer that refer to them have to go in the same step.
void ggml_backend_sched::clear() {
    splits.clear();
    assignment.clear();
    node_ids.clear();
    leaf_ids.clear();
    n_copies = 0;
    combined = nullptr;
    split_graph = nullptr;
    allocated_graph = nullptr;
    allocated_key = 0;
    split_keys = 0;
    ggml_free(ctx);
    ctx = nullptr;
}

// Needs a successful place() first, with splits still describing the graph. A frozen graph of 3
// splits takes 3 consecutive keys: if the first is 41, the split at index 2 computes under 43.
void ggml_backend_sched::bind(struct ggml_cgraph * graph) {
    allocated_graph = graph;
    allocated_key = graph->plan_key;
    split_keys = allocated_key ? ggml_internal::next_plan_keys(splits.size()) : 0;
}

// split_keys is tested first, which also keeps allocated_graph from being followed while it is
// null, since clear() resets both together.
uint64_t ggml_backend_sched::split_key(size_t i) const {
    return split_keys && allocated_graph->plan_key == allocated_key ? split_keys + i : 0;
}

// This rewrites src pointers in the caller's own nodes, so a call with true needs a call with
// false before control goes back to the caller. Matching is by pointer, so a second call in the
// same direction finds nothing to change.
void ggml_backend_sched::swap_inputs(bool to_copies) {
    if (!split_graph) {
        return;
    }
    for (const sched_split & s : splits) {
        // A split with no copied inputs (a graph on one backend) has nothing to swap: its nodes stay unread.
        if (s.inputs.empty()) {
            continue;
        }
        // Only this split's nodes are touched: a tensor copied for one split is still read as the
        // original by the nodes of the split that produced it.
        for (int i = s.i_start; i < s.i_end; ++i) {
            struct ggml_tensor * node = split_graph->nodes[i];
            for (int j = 0; j < GGML_MAX_SRC; ++j) {
                for (const auto & [orig, copy] : s.inputs) {
                    if (node->src[j] == (to_copies ? orig : copy)) {
                        node->src[j] = to_copies ? copy : orig;
                        break;
                    }
                }
            }
        }
    }
}

// split_graph is set as the last step, so after any failure it is null: swap_inputs() does nothing
// and a memory plan cannot be committed.
bool ggml_backend_sched::split(struct ggml_cgraph * graph) {
    clear();
    if (!graph || graph->overflowed) {
        return false;
    }
    const int n_backends = (int)backends.size();
    // Gives the first backend, in priority order, that can read the tensor's buffer. A buffer that
    // backends 0 and 1 both read counts as living on 0; a tensor without storage gives -1.
    auto storage_backend = [&](const struct ggml_tensor * t) -> int {
        ggml_backend_buffer_t buf = storage_buffer(t);
        if (!buf) {
            return -1;
        }
        for (int b = 0; b < n_backends; ++b) {
            if (ggml_backend_supports_buft(backends[(size_t)b], buf->buft)) {
                return b;
            }
        }
        return -1;
    };

    // Nodes: pinned by the caller, else where their pre-allocated operands live, else the first
    // backend that runs the op. Views go with what they view.
    for (int i = 0; i < graph->n_nodes; ++i) {
        struct ggml_tensor * node = graph->nodes[i];
        int b = -1;
        // A pin is taken as it is, for views too, without asking whether the backend supports the
        // op.
        if (auto it = user_assignment.find(node); it != user_assignment.end()) {
            b = it->second;
        } else if (is_view(node)) {
            b = storage_backend(node);
            if (b < 0) {
                // Finds the viewed tensor only if it is an earlier node. Leaves are assigned in a
                // later pass, so a view of a leaf without storage finds nothing here and gets
                // backend 0 below.
                auto it2 = assignment.find(node->view_src);
                b = it2 != assignment.end() ? it2->second : -1;
            }
        }
        if (b < 0 && !is_view(node)) {
            // Operands are tried in src order, and the first one whose backend also runs the op
            // decides. If src[0] lives on backend 1 and src[1] on backend 0, the node goes to 1
            // when 1 supports it, although 0 has the higher priority.
            for (int j = 0; j < GGML_MAX_SRC && b < 0; ++j) {
                if (node->src[j]) {
                    const int sb = storage_backend(node->src[j]);
                    if (sb >= 0 && ggml_backend_supports_op(backends[(size_t)sb], node)) {
                        b = sb;
                    }
                }
            }
            for (int c = 0; c < n_backends && b < 0; ++c) {
                if (ggml_backend_supports_op(backends[(size_t)c], node)) {
                    b = c;
                }
            }
        }
        if (b < 0) {
            b = is_view(node) ? 0 : -1;
        }
        if (b < 0) {
            return false; // no backend runs this op
        }
        assignment[node] = b;
    }
    // Leaves: where they live, else with their first consumer.
    for (int i = 0; i < graph->n_leafs; ++i) {
        const int sb = storage_backend(graph->leafs[i]);
        if (sb >= 0) {
            assignment[graph->leafs[i]] = sb;
        }
    }
    for (int i = 0; i < graph->n_nodes; ++i) {
        struct ggml_tensor * node = graph->nodes[i];
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            // The count test lets the first consumer win: a leaf read by node 3 on backend 1 and
            // by node 7 on backend 0 is assigned to 1. After this loop every src of every node has
            // an entry, so the lookups with [] further down do not insert a made-up backend 0.
            if (node->src[j] && !assignment.count(node->src[j])) {
                assignment[node->src[j]] = assignment[node];
            }
        }
    }

    // Runs of one backend; views and empty nodes join the current run.
    for (int i = 0; i < graph->n_nodes; ++i) {
        struct ggml_tensor * node = graph->nodes[i];
        const bool computing = !is_view(node) && !ggml_internal::op_is_empty(node);
        const int b = assignment[node];
        // A run opened by a node that does not compute has backend -1 until a computing node joins
        // it. For a view, two nodes on backend 1 and one on backend 0, the first run opens as -1,
        // becomes 1 at node 1 and is closed with i_end 3; the second starts at 3 and gets its end
        // after the loop.
        if (splits.empty()) {
            splits.push_back({computing ? b : -1, i, i, {}});
        } else if (computing && splits.back().backend_id >= 0 && b != splits.back().backend_id) {
            splits.back().i_end = i;
            splits.push_back({b, i, i, {}});
        }
        if (computing && splits.back().backend_id < 0) {
            splits.back().backend_id = b;
        }
    }
    if (!splits.empty()) {
        splits.back().i_end = graph->n_nodes;
        // No node computes, yet backend_id is used as an index later, so it must not stay -1.
        if (splits.back().backend_id < 0) {
            splits.back().backend_id = 0;
        }
    }

    // Inputs a split's backend cannot read get a copy with the same layout on that backend.
    size_t n_inputs = 0;
    for (sched_split & s : splits) {
        for (int i = s.i_start; i < s.i_end; ++i) {
            struct ggml_tensor * node = graph->nodes[i];
            if (is_view(node) || ggml_internal::op_is_empty(node)) {
                continue;
            }
            for (int j = 0; j < GGML_MAX_SRC; ++j) {
                struct ggml_tensor * src = node->src[j];
                if (!src) {
                    continue;
                }
                ggml_backend_buffer_t buf = storage_buffer(src);
                // A view without storage gets its memory from the tensor it views, so that
                // tensor's backend is the one that counts.
                const int src_b = assignment[src->view_src && assignment.count(src->view_src) ? src->view_src : src];
                // With storage, the type of the actual buffer decides. Without it, the source will
                // be allocated in the buffer type of its assigned backend, so the question is put
                // for that type.
                const bool readable = buf ? ggml_backend_supports_buft(backends[(size_t)s.backend_id], buf->buft)
                                          : (src_b == s.backend_id ||
                                             ggml_backend_supports_buft(backends[(size_t)s.backend_id],
                                                                        bufts[(size_t)src_b]));
                // Listing a source once gives one copy per split, however many nodes read it. Two
                // splits of the same backend still get a copy each.
                bool listed = false;
                for (const auto & in : s.inputs) {
                    listed = listed || in.first == src;
                }
                if (!readable && !listed) {
                    s.inputs.push_back({src, nullptr});
                    ++n_inputs;
                }
            }
        }
    }

    const size_t n_leafs = (size_t)graph->n_leafs + n_inputs;
    // Nodes and leafs share one capacity, so the larger count sets it: 100 nodes with 8 leafs and
    // 3 inputs give 101, while 2 nodes with the same leafs and inputs give 12. The arena cannot
    // grow, so mem has to cover every copy and the combined graph.
    const size_t cap = std::max((size_t)graph->n_nodes, n_leafs) + 1;
    const size_t mem = n_inputs * ggml_tensor_overhead() + ggml_graph_overhead_custom(cap, false);
    ctx = ggml_init({mem, nullptr, true});
    combined = ctx ? ggml_new_graph_custom(ctx, cap, false) : nullptr;
    if (!combined) {
        clear();
        return false;
    }
    for (sched_split & s : splits) {
        for (auto & [orig, copy] : s.inputs) {
            copy = ggml_new_tensor(ctx, orig->type, GGML_MAX_DIMS, orig->ne);
            if (!copy) {
                clear();
                return false;
            }
            // ggml_new_tensor sets contiguous strides, which do not match a permuted source. A
            // transposed 4x3 f32 tensor has ne 3, 4 and nb 16, 4, where a new tensor of that shape
            // would have nb 4, 12.
            std::memcpy(copy->nb, orig->nb, sizeof(copy->nb));
            ggml_format_name(copy, "%s#%s", ggml_backend_name(backends[(size_t)s.backend_id]), orig->name);
            copy->flags |= GGML_TENSOR_FLAG_INPUT;
            assignment[copy] = s.backend_id;
            combined->leafs[combined->n_leafs++] = copy;
            leaf_ids.push_back(s.backend_id);
            ++n_copies;
        }
    }
    for (int i = 0; i < graph->n_leafs; ++i) {
        combined->leafs[combined->n_leafs++] = graph->leafs[i];
        // leaf_ids has to stay in step with combined->leafs, because plan() hands both to the
        // allocator by position. A leaf with no storage and no reader has no assignment and goes
        // to backend 0.
        leaf_ids.push_back(assignment.count(graph->leafs[i]) ? assignment[graph->leafs[i]] : 0);
    }
    for (int i = 0; i < graph->n_nodes; ++i) {
        combined->nodes[combined->n_nodes++] = graph->nodes[i];
        node_ids.push_back(assignment[graph->nodes[i]]);
    }
    split_graph = graph;
    return true;
}

// The allocator has to see the nodes reading the copies; with the originals in place the copies
// would look like leaves nobody uses. The pointers are put back whether or not the plan succeeds.
bool ggml_backend_sched::plan() {
    swap_inputs(true);
    const bool ok = galloc->plan(combined, node_ids.data(), leaf_ids.data());
    if (ok) {
        galloc->remember_ids(combined, node_ids.data(), leaf_ids.data());
    }
    swap_inputs(false);
    return ok;
}

// plan() has already restored the originals, so the swap is made again to show the allocator the
// same graph it planned.
enum ggml_status ggml_backend_sched::place() {
    swap_inputs(true);
    const enum ggml_status st = galloc->place(combined);
    swap_inputs(false);
    return st;
}

namespace {

// Splits run in graph order, so a split can copy in what an earlier one computed. Failures leave
// the loop with break and not return, so that the originals are restored on those paths too.
enum ggml_status compute_splits(ggml_backend_sched_t sched, ggml_abort_callback cb, void * data,
                                struct ggml_graph_cancellation_capability * cap) {
    enum ggml_status status = GGML_STATUS_SUCCESS;
    sched->swap_inputs(true);
    for (size_t i = 0; i < sched->splits.size(); ++i) {
        const sched_split & s = sched->splits[i];
        if (cb && cb(data)) {
            status = GGML_STATUS_ABORTED;
            break;
        }
        for (const auto & [orig, copy] : s.inputs) {
            // Copied on every compute, since an earlier split or the caller may have written new
            // values to the original.
            status = ggml_backend_tensor_copy(orig, copy);
            if (status != GGML_STATUS_SUCCESS) {
                break;
            }
        }
        if (status != GGML_STATUS_SUCCESS) {
            break;
        }
        struct ggml_cgraph view = ggml_internal::graph_view(sched->split_graph, s.i_start, s.i_end);
        // The view gets a key of its own, so that a plan a backend keeps for one split is not
        // taken for that of another split or of the whole graph.
        view.plan_key = sched->split_key(i);
        status = ggml_backend_graph_compute_with_abort(sched->backends[(size_t)s.backend_id], &view, cb, data, cap);
        if (status != GGML_STATUS_SUCCESS) {
            break;
        }
    }
    sched->swap_inputs(false);
    return status;
}

} // namespace

extern "C" {

// The order of backends is the priority order used by split(). The handles are kept but not freed
// by the scheduler, so the backends have to outlive it.
ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t * backends, ggml_backend_buffer_type_t * bufts,
                                            int n_backends, size_t graph_size, bool, bool) {
    if (!backends || n_backends < 1) {
        return nullptr;
    }
    auto * sched = new (std::nothrow) ggml_backend_sched();
    if (!sched) {
        return nullptr;
    }
    try {
        for (int i = 0; i < n_backends; ++i) {
            ggml_backend_buffer_type_t buft = bufts && bufts[i] ? bufts[i] : ggml_backend_get_default_buffer_type(backends[i]);
            if (!backends[i] || !buft) {
                delete sched;
                return nullptr;
            }
            sched->backends.push_back(backends[i]);
            sched->bufts.push_back(buft);
        }
    } catch (const std::bad_alloc &) {
        delete sched;
        return nullptr;
    }
    sched->graph_size = graph_size;
    sched->galloc = ggml_gallocr_new_n(sched->bufts.data(), n_backends);
    if (!sched->galloc) {
        delete sched;
        return nullptr;
    }
    return sched;
}

int32_t ggml_backend_sched_free_status(ggml_backend_sched_t sched) {
    if (!sched) {
        return 0;
    }
    // ctx and galloc are raw pointers that deleting the scheduler would not release, so both are
    // released first.
    sched->clear();
    const int32_t st = ggml_gallocr_free_status(sched->galloc);
    delete sched;
    return st;
}

void ggml_backend_sched_free(ggml_backend_sched_t sched) {
    (void)ggml_backend_sched_free_status(sched);
}

bool ggml_backend_sched_reserve(ggml_backend_sched_t sched, struct ggml_cgraph * measure_graph) {
    if (!sched || !sched->split(measure_graph)) {
        return false;
    }
    try {
        // The grown buffers stay with the allocator while the split is dropped even on success, so
        // the measured graph still has to be allocated before it can run.
        const bool ok = sched->plan() && sched->galloc->grow_buffers(nullptr);
        sched->clear();
        return ok;
    } catch (const std::bad_alloc &) {
        sched->clear();
        return false;
    }
}

bool ggml_backend_sched_alloc_graph(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    if (!sched || !sched->split(graph)) {
        return false;
    }
    try {
        // Buffers grow only when the new plan does not fit those already held. Placing comes last
        // because it puts tensors into the buffers held at that moment.
        if (!sched->plan() || (!sched->galloc->fits() && !sched->galloc->grow_buffers(nullptr)) ||
            sched->place() != GGML_STATUS_SUCCESS) {
            sched->clear();
            return false;
        }
    } catch (const std::bad_alloc &) {
        sched->clear();
        return false;
    }
    sched->bind(graph);
    return true;
}

enum ggml_status ggml_backend_sched_graph_compute_with_abort(ggml_backend_sched_t sched, struct ggml_cgraph * cgraph,
                                                             ggml_abort_callback abort_callback,
                                                             void * abort_callback_data,
                                                             struct ggml_graph_cancellation_capability * capability) {
    struct ggml_graph_cancellation_capability local {};
    struct ggml_graph_cancellation_capability * cap = capability ? capability : &local;
    cap->mechanism = GGML_CANCEL_MECHANISM_NONE;
    cap->observation_granularity = GGML_CANCEL_GRANULARITY_NONE;
    if (!sched || !cgraph) {
        return GGML_STATUS_FAILED;
    }
    // The graph is recognised by its address alone, so computing it again skips planning. A caller
    // that rebuilds a graph at the same address has to allocate it again.
    if (sched->allocated_graph != cgraph && !ggml_backend_sched_alloc_graph(sched, cgraph)) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    return compute_splits(sched, abort_callback, abort_callback_data, cap);
}

enum ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    return ggml_backend_sched_graph_compute_with_abort(sched, graph, nullptr, nullptr, nullptr);
}

enum ggml_status ggml_backend_sched_graph_compute_async(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    return ggml_backend_sched_graph_compute(sched, graph);
}

void ggml_backend_sched_synchronize(ggml_backend_sched_t sched) {
    if (!sched) {
        return;
    }
    for (ggml_backend_t b : sched->backends) {
        ggml_backend_synchronize(b);
    }
}

// Buffers are kept, but the pins go too and must be set again before the next allocation.
void ggml_backend_sched_reset(ggml_backend_sched_t sched) {
    if (sched) {
        sched->clear();
        sched->user_assignment.clear();
    }
}

int ggml_backend_sched_get_n_backends(ggml_backend_sched_t sched) {
    return sched ? (int)sched->backends.size() : 0;
}

ggml_backend_t ggml_backend_sched_get_backend(ggml_backend_sched_t sched, int i) {
    return (sched && i >= 0 && (size_t)i < sched->backends.size()) ? sched->backends[(size_t)i] : nullptr;
}

// Gives 0 after a reserve, which clears its splits; read it after an allocation.
int ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched) {
    return sched ? (int)sched->splits.size() : 0;
}

int ggml_backend_sched_get_n_copies(ggml_backend_sched_t sched) {
    return sched ? sched->n_copies : 0;
}

size_t ggml_backend_sched_get_buffer_size(ggml_backend_sched_t sched, ggml_backend_t backend) {
    const int i = sched ? sched->backend_index(backend) : -1;
    return i < 0 ? 0 : ggml_gallocr_get_buffer_size(sched->galloc, i);
}

// A pin takes effect at the next split(), not on a graph already allocated. A backend the
// scheduler does not hold is ignored.
void ggml_backend_sched_set_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node,
                                           ggml_backend_t backend) {
    const int i = sched ? sched->backend_index(backend) : -1;
    if (i >= 0 && node) {
        sched->user_assignment[node] = i;
    }
}

ggml_backend_t ggml_backend_sched_get_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node) {
    if (!sched || !node) {
        return nullptr;
    }
    // The last split's result comes before the pin, so a pin changed since then is not reported
    // until the graph is split again.
    auto it = sched->assignment.find(node);
    if (it == sched->assignment.end()) {
        it = sched->user_assignment.find(node);
        if (it == sched->user_assignment.end()) {
            return nullptr;
        }
    }
    return sched->backends[(size_t)it->second];
}

} // extern "C"
