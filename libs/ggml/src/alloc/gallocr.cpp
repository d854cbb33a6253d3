// Graph allocator: plans every tensor of a graph into per-buffer offsets, reusing the memory of
// tensors whose last consumer has run, then places the tensors into backend buffers.
// Every allocation re-plans (cheap, linear in the graph), so a graph of a new topology is never
// placed with a stale plan.
#include "gallocr-impl.h"

#include "../core/ggml-impl.h"

#include <algorithm>
#include <new>

using namespace ggml_internal;

namespace {

// Size of the open tail block that a reset starts with. Carving from the tail raises its offset by
// as much as it lowers its size, so their sum stays at SIZE_MAX / 2 and adding the two cannot
// wrap.
constexpr size_t UNBOUNDED_BLOCK = SIZE_MAX / 2;

// Element-wise ops whose kernels read each value before writing it at the same place. The unary
// activations among them keep a product's bias and activation on the product's memory, where the
// GEMM can apply them to its own blocks.
bool can_inplace(enum ggml_op op) {
    return op == GGML_OP_ADD || op == GGML_OP_MUL || op == GGML_OP_UNARY;
}

// Strides count as well as shape: in-place use needs element i of the result to land exactly on
// element i of the source. A broadcast operand has a different shape and fails here.
bool same_layout(const struct ggml_tensor * a, const struct ggml_tensor * b) {
    return a->type == b->type && ggml_are_same_shape(a, b) && ggml_are_same_stride(a, b);
}

} // namespace

// ---- dynamic offset allocator ----

void dyn_alloc::reset() {
    // Invariant for alloc and release: blocks are sorted by offset, do not overlap, and the last
    // one is the open tail behind every placed tensor.
    free_blocks.clear();
    free_blocks.push_back({0, UNBOUNDED_BLOCK});
    max_size = 0;
    largest = 0;
}

// With alignment 32, a size of 100 takes 128 bytes at offset 0 and a size of 50 takes 64 bytes at
// 128, so max_size becomes 192. If the first is then released, a size of 40 goes into the hole at
// offset 0 and leaves 64 free bytes at offset 64; max_size stays 192.
bool dyn_alloc::alloc(size_t size, size_t * offset) {
    size_t aligned = 0;
    // Without the check, a size near SIZE_MAX would wrap and pass as a tiny request. The mask
    // below rounds correctly only for an alignment that is a power of two.
    if (!checked_add(size, alignment - 1, &aligned)) {
        return false;
    }
    aligned &= ~(alignment - 1);
    // Best fit among the finite blocks; the unbounded tail block only when nothing else fits.
    size_t best = free_blocks.size();
    for (size_t i = 0; i + 1 < free_blocks.size(); ++i) {
        if (free_blocks[i].size >= aligned && (best == free_blocks.size() || free_blocks[i].size < free_blocks[best].size)) {
            best = i;
        }
    }
    if (best == free_blocks.size()) {
        best = free_blocks.size() - 1;
        if (free_blocks[best].size < aligned) {
            return false;
        }
    }
    free_block & blk = free_blocks[best];
    *offset = blk.offset;
    blk.offset += aligned;
    blk.size -= aligned;
    if (blk.size == 0) {
        free_blocks.erase(free_blocks.begin() + (ptrdiff_t)best);
    }
    max_size = std::max(max_size, *offset + aligned);
    largest = std::max(largest, size);
    return true;
}

// The size must be the one given to alloc, so that the same rounding returns exactly the bytes
// that were carved out. The sum needs no check here because alloc already accepted it.
void dyn_alloc::release(size_t offset, size_t size) {
    size_t aligned = (size + alignment - 1) & ~(alignment - 1);
    auto it = std::lower_bound(free_blocks.begin(), free_blocks.end(), offset,
                               [](const free_block & b, size_t off) { return b.offset < off; });
    it = free_blocks.insert(it, {offset, aligned});
    // Merge with the following block, then with the preceding one.
    auto next = it + 1;
    // Merging keeps neighbours from staying split into pieces too small for a later tensor. With
    // free blocks {0, 64} and {128, 64}, releasing 64 bytes at 64 first yields {64, 128} and then
    // {0, 192}. Merging into the tail moves the tail's start back down.
    if (next != free_blocks.end() && it->offset + it->size == next->offset) {
        it->size += next->size;
        free_blocks.erase(next);
    }
    if (it != free_blocks.begin()) {
        auto prev = it - 1;
        if (prev->offset + prev->size == it->offset) {
            prev->size += it->size;
            free_blocks.erase(it);
        }
    }
}

// ---- planning ----

ggml_gallocr::node_state * ggml_gallocr::state_of(const struct ggml_tensor * t) {
    // Finds the tensor's slot, claiming it on first sight. The returned pointer stays valid for
    // the whole plan because states is sized up front and not resized while tensors are looked up.
    const size_t i = hash_find(&hash, t);
    if (i == GGML_HASHSET_FULL) {
        return nullptr;
    }
    // The used bit decides whether states[i] belongs to the current plan. Entries left from an
    // earlier plan are reset here, one at a time, when a tensor claims the slot.
    if (!bitset_get(hash.used, i)) {
        bitset_set(hash.used, i);
        hash.keys[i] = const_cast<struct ggml_tensor *>(t);
        states[i] = node_state{};
    }
    return &states[i];
}

bool ggml_gallocr::is_own_buffer(ggml_backend_buffer_t buffer) const {
    // The buffers list starts out filled with null entries, so a null handle has to be rejected
    // before the search or it would match a buffer that does not exist yet.
    if (!buffer) {
        return false;
    }
    return std::find(buffers.begin(), buffers.end(), buffer) != buffers.end() ||
           std::find(retired.begin(), retired.end(), buffer) != retired.end();
}

// A tensor with storage that this allocator did not give it is left where it is.
bool ggml_gallocr::is_preallocated(const struct ggml_tensor * t) const {
    // Data without a buffer also counts as preallocated. A tensor placed by an earlier call of
    // this allocator does not, even if its buffer has since been replaced, so it is planned and
    // placed afresh.
    return t->data != nullptr && !is_own_buffer(t->buffer);
}

bool ggml_gallocr::allocate_node(struct ggml_tensor * node, int buffer_id) {
    node_state * hn = state_of(node);
    if (!hn) {
        return false;
    }
    // buffer_id doubles as the mark for "already handled": it stays set after free_node clears
    // allocated, so a tensor whose memory has been passed on is not given a second place. Views
    // and preallocated tensors receive an id but no memory.
    if (hn->allocated || hn->buffer_id >= 0 || node->view_src || is_preallocated(node)) {
        if (hn->buffer_id < 0) {
            hn->buffer_id = buffer_id;
        }
        return true;
    }
    if (buffer_id < 0 || buffer_id >= (int)bufts.size()) {
        return false;
    }
    hn->buffer_id = buffer_id;
    if (can_inplace(node->op) && !(node->flags & GGML_TENSOR_FLAG_OUTPUT)) {
        for (int i = 0; i < GGML_MAX_SRC; ++i) {
            struct ggml_tensor * parent = node->src[i];
            if (!parent || parent->view_src || (parent->flags & (GGML_TENSOR_FLAG_OUTPUT | GGML_TENSOR_FLAG_INPUT))) {
                continue;
            }
            node_state * p = state_of(parent);
            // n_children holds the uses still to come, so 1 means this node is the last reader.
            // For x + x the count is 2 and the result gets memory of its own. A remaining view
            // also rules the parent out, since it reads the same bytes.
            if (!p || !p->allocated || p->buffer_id != buffer_id || p->n_children != 1 || p->n_views != 0 ||
                !same_layout(node, parent)) {
                continue;
            }
            // Take over the parent's memory; the parent is no longer freed on its own.
            hn->offset = p->offset;
            // The parent's size is taken over, not recomputed, because release must return the
            // block that the parent's alloc carved out.
            hn->size = p->size;
            hn->allocated = true;
            p->allocated = false;
            return true;
        }
    }
    hn->size = ggml_backend_buft_get_alloc_size(bufts[(size_t)buffer_id], node);
    if (!allocs[(size_t)buffer_id].alloc(hn->size, &hn->offset)) {
        return false;
    }
    hn->allocated = true;
    return true;
}

void ggml_gallocr::free_node(struct ggml_tensor * node) {
    node_state * hn = state_of(node);
    // The allocated flag makes this a no-op for tensors that own no planned memory: preallocated
    // ones, those freed before, and those whose block was taken over in place. Outputs are kept so
    // their values survive to the end of the graph.
    if (!hn || !hn->allocated || (node->flags & GGML_TENSOR_FLAG_OUTPUT)) {
        return;
    }
    allocs[(size_t)hn->buffer_id].release(hn->offset, hn->size);
    hn->allocated = false;
}

bool ggml_gallocr::plan(struct ggml_cgraph * graph, const int * node_ids, const int * leaf_ids) {
    // Simulates one run of the graph and assigns offsets without touching any buffer or tensor
    // address. The per-tensor states it leaves behind are what place_tensor reads, so placing must
    // follow a plan of the same graph.
    if (!graph || graph->overflowed) {
        return false;
    }
    // Twice the tensor count plus a margin keeps the hash table sparse: 100 nodes and 20 leafs ask
    // for 256 slots. A table that is already large enough is reused.
    const size_t want = (size_t)(graph->n_nodes + graph->n_leafs) * 2 + 16;
    if (hash.size < want) {
        hash_set_free(&hash);
        hash = hash_set_new(want);
        if (!hash.keys) {
            return false;
        }
        try {
            states.assign(hash.size, node_state{});
        } catch (const std::bad_alloc &) {
            return false;
        }
    } else {
        hash_set_reset(&hash);
    }
    for (dyn_alloc & a : allocs) {
        a.reset();
    }
    // A missing id array means that everything goes to buffer 0.
    auto node_id = [&](int i) { return node_ids ? node_ids[i] : 0; };
    auto leaf_id = [&](int i) { return leaf_ids ? leaf_ids[i] : 0; };

    // Leaves hold data uploaded before compute: place them before any node can reuse memory.
    for (int i = 0; i < graph->n_leafs; ++i) {
        node_state * hn = state_of(graph->leafs[i]);
        if (!hn) {
            return false;
        }
        // Remembered so that the loops below can pass the leaf's own buffer when it appears as a
        // source, instead of the buffer of the node that consumes it.
        hn->leaf_buffer_id = leaf_id(i);
        if (!allocate_node(graph->leafs[i], leaf_id(i))) {
            return false;
        }
    }
    // Count consumers and views, placing graph inputs first so nothing is planned over them.
    for (int i = 0; i < graph->n_nodes; ++i) {
        struct ggml_tensor * node = graph->nodes[i];
        // A view has no memory of its own, so it is counted on its source. That holds the source's
        // block until the view's consumers have run. All counts must be complete before the next
        // loop starts releasing memory.
        if (node->view_src) {
            node_state * v = state_of(node->view_src);
            if (!v) {
                return false;
            }
            v->n_views++;
        }
        if ((node->flags & GGML_TENSOR_FLAG_INPUT) && !allocate_node(node, node_id(i))) {
            return false;
        }
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            struct ggml_tensor * src = node->src[j];
            if (!src) {
                continue;
            }
            node_state * s = state_of(src);
            if (!s) {
                return false;
            }
            s->n_children++;
            const int id = s->leaf_buffer_id >= 0 ? s->leaf_buffer_id : node_id(i);
            if ((src->flags & GGML_TENSOR_FLAG_INPUT) && !allocate_node(src, id)) {
                return false;
            }
        }
    }
    // Follows execution order: place the sources, place the result, then release sources that are
    // used up. Releasing before the result is placed could give it memory that its kernel is still
    // reading.
    for (int i = 0; i < graph->n_nodes; ++i) {
        struct ggml_tensor * node = graph->nodes[i];
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            struct ggml_tensor * src = node->src[j];
            if (!src) {
                continue;
            }
            const node_state * s = state_of(src);
            const int id = s->leaf_buffer_id >= 0 ? s->leaf_buffer_id : node_id(i);
            if (!allocate_node(src, id)) {
                return false;
            }
        }
        if (!allocate_node(node, node_id(i))) {
            return false;
        }
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            struct ggml_tensor * parent = node->src[j];
            if (!parent) {
                continue;
            }
            node_state * p = state_of(parent);
            // The count drops once per source slot, matching how it was built, so a tensor used
            // twice by one node is released at the second slot, not the first.
            p->n_children--;
            if (p->n_children != 0 || p->n_views != 0) {
                continue;
            }
            // The last use of a view gives up its hold on the source, which is released here if it
            // has no direct consumers or other views left. If direct consumers remain, the last of
            // them releases it through the branch below.
            if (parent->view_src) {
                struct ggml_tensor * vsrc = parent->view_src;
                node_state * v = state_of(vsrc);
                v->n_views--;
                if (v->n_views == 0 && v->n_children == 0) {
                    free_node(vsrc);
                }
            } else {
                free_node(parent);
            }
        }
    }
    // Published only when the whole plan succeeded; a plan that fails earlier leaves the previous
    // sizes in place.
    for (size_t b = 0; b < allocs.size(); ++b) {
        planned_sizes[b] = allocs[b].max_size;
        planned_largest[b] = allocs[b].largest;
    }
    return true;
}

// ---- placing ----

enum ggml_status ggml_gallocr::place_tensor(struct ggml_tensor * t) {
    // A view's address derives from its source, so the source is placed first, by recursion. The
    // old buffer is then cleared so that the view is bound again to wherever its source now lies.
    // Views already bound to a foreign buffer are left alone.
    if (t->view_src) {
        if (t->buffer && t->data && !is_own_buffer(t->buffer)) {
            return GGML_STATUS_SUCCESS;
        }
        const enum ggml_status st = place_tensor(t->view_src);
        if (st != GGML_STATUS_SUCCESS) {
            return st;
        }
        t->buffer = nullptr;
        return ggml_backend_view_init(t);
    }
    if (is_preallocated(t)) {
        return GGML_STATUS_SUCCESS;
    }
    node_state * hn = state_of(t);
    // A tensor that the current plan did not see gets a fresh state with buffer_id -1 and fails
    // here, as does one whose buffer has not been allocated.
    if (!hn || hn->buffer_id < 0 || (size_t)hn->buffer_id >= buffers.size() || !buffers[(size_t)hn->buffer_id]) {
        return GGML_STATUS_FAILED;
    }
    // A tensor is reached once as a node and again as a source of each consumer. The flag makes
    // later visits cheap, and every new plan starts with it cleared.
    if (hn->placed) {
        return GGML_STATUS_SUCCESS;
    }
    ggml_backend_buffer_t buffer = buffers[(size_t)hn->buffer_id];
    t->buffer = nullptr;
    t->data = nullptr;
    const enum ggml_status st =
        ggml_backend_tensor_alloc(buffer, t, (char *)ggml_backend_buffer_get_base(buffer) + hn->offset);
    hn->placed = st == GGML_STATUS_SUCCESS;
    return st;
}

enum ggml_status ggml_gallocr::place(struct ggml_cgraph * graph) {
    for (int i = 0; i < graph->n_nodes; ++i) {
        struct ggml_tensor * node = graph->nodes[i];
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            if (node->src[j]) {
                const enum ggml_status st = place_tensor(node->src[j]);
                if (st != GGML_STATUS_SUCCESS) {
                    return st;
                }
            }
        }
        const enum ggml_status st = place_tensor(node);
        if (st != GGML_STATUS_SUCCESS) {
            return st;
        }
    }
    // Leafs that no node reads were not reached above and get their address here.
    for (int i = 0; i < graph->n_leafs; ++i) {
        const enum ggml_status st = place_tensor(graph->leafs[i]);
        if (st != GGML_STATUS_SUCCESS) {
            return st;
        }
    }
    return GGML_STATUS_SUCCESS;
}

bool ggml_gallocr::fits() const {
    for (size_t b = 0; b < buffers.size(); ++b) {
        if (planned_sizes[b] > ggml_backend_buffer_get_size(buffers[b])) {
            return false;
        }
    }
    return true;
}

// Allocates every buffer the plan outgrew; old buffers are released only after all new ones exist.
bool ggml_gallocr::grow_buffers(uint32_t * flags) {
    // A null entry in fresh means that the current buffer is kept. Buffers never shrink: a plan of
    // 4 MB leaves an 8 MB buffer as it is.
    std::vector<ggml_backend_buffer_t> fresh(buffers.size(), nullptr);
    for (size_t b = 0; b < buffers.size(); ++b) {
        if (planned_sizes[b] == 0 || planned_sizes[b] <= ggml_backend_buffer_get_size(buffers[b])) {
            continue;
        }
        fresh[b] = ggml_backend_buft_alloc_buffer(bufts[b], planned_sizes[b]);
        if (!fresh[b]) {
            for (ggml_backend_buffer_t f : fresh) {
                ggml_backend_buffer_free(f);
            }
            return false;
        }
        ggml_backend_buffer_set_usage(fresh[b], GGML_BACKEND_BUFFER_USAGE_COMPUTE);
    }
    for (size_t b = 0; b < buffers.size(); ++b) {
        if (!fresh[b]) {
            continue;
        }
        if (buffers[b]) {
            retired.push_back(buffers[b]);
            if (ggml_backend_buffer_free_status(buffers[b]) != 0 && flags) {
                *flags |= GGML_GALLOCR_COMMIT_UNCERTAIN;
            }
            // Set only when an existing buffer was replaced, which invalidates addresses handed
            // out earlier. A first allocation sets no flag.
            if (flags) {
                *flags |= GGML_GALLOCR_COMMIT_MUTATED;
            }
        }
        buffers[b] = fresh[b];
    }
    return true;
}

void ggml_gallocr::remember_ids(const struct ggml_cgraph * graph, const int * node_ids, const int * leaf_ids) {
    // Null arrays are stored as empty vectors, which plan_with_saved_ids turns back into null,
    // meaning buffer 0 for all.
    saved_node_ids.assign(node_ids ? node_ids : nullptr, node_ids ? node_ids + graph->n_nodes : nullptr);
    saved_leaf_ids.assign(leaf_ids ? leaf_ids : nullptr, leaf_ids ? leaf_ids + graph->n_leafs : nullptr);
    saved_n_nodes = graph->n_nodes;
    saved_n_leafs = graph->n_leafs;
}

bool ggml_gallocr::plan_with_saved_ids(struct ggml_cgraph * graph) {
    if (!graph) {
        return false;
    }
    // Only the counts are compared, not the topology. After a reservation with 100 nodes, a graph
    // of 101 is refused by a multi-buffer allocator, while a single-buffer one plans it with every
    // id 0.
    const bool same_shape = graph->n_nodes == saved_n_nodes && graph->n_leafs == saved_n_leafs;
    if (bufts.size() > 1 && !same_shape) {
        return false; // buffer assignment of a multi-buffer allocator comes from the reservation
    }
    const int * nid = (same_shape && !saved_node_ids.empty()) ? saved_node_ids.data() : nullptr;
    const int * lid = (same_shape && !saved_leaf_ids.empty()) ? saved_leaf_ids.data() : nullptr;
    return plan(graph, nid, lid);
}

extern "C" {

ggml_gallocr_t ggml_gallocr_new_n(ggml_backend_buffer_type_t * bufts, int n_bufs) {
    if (!bufts || n_bufs < 1) {
        return nullptr;
    }
    try {
        auto * galloc = new ggml_gallocr();
        for (int i = 0; i < n_bufs; ++i) {
            if (!bufts[i]) {
                delete galloc;
                return nullptr;
            }
            galloc->bufts.push_back(bufts[i]);
            dyn_alloc a;
            // At least 1, because the rounding code subtracts one from the alignment and builds a
            // mask from the result.
            a.alignment = std::max<size_t>(1, ggml_backend_buft_get_alignment(bufts[i]));
            a.reset();
            galloc->allocs.push_back(a);
        }
        galloc->buffers.assign((size_t)n_bufs, nullptr);
        galloc->planned_sizes.assign((size_t)n_bufs, 0);
        galloc->planned_largest.assign((size_t)n_bufs, 0);
        return galloc;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

ggml_gallocr_t ggml_gallocr_new(ggml_backend_buffer_type_t buft) {
    return ggml_gallocr_new_n(&buft, 1);
}

int32_t ggml_gallocr_free_status(ggml_gallocr_t galloc) {
    if (!galloc) {
        return 0;
    }
    // A buffer whose release fails stays with its backend; the allocator itself always goes.
    int32_t status = 0;
    for (ggml_backend_buffer_t b : galloc->buffers) {
        const int32_t st = ggml_backend_buffer_free_status(b);
        // The first failure is the one reported; the remaining buffers are still released.
        if (st != 0 && status == 0) {
            status = st;
        }
    }
    hash_set_free(&galloc->hash);
    delete galloc;
    return status;
}

void ggml_gallocr_free(ggml_gallocr_t galloc) {
    (void)ggml_gallocr_free_status(galloc);
}

bool ggml_gallocr_reserve_n(ggml_gallocr_t galloc, struct ggml_cgraph * graph, const int * node_buffer_ids,
                            const int * leaf_buffer_ids) {
    if (!galloc || !graph) {
        return false;
    }
    try {
        if (!galloc->plan(graph, node_buffer_ids, leaf_buffer_ids)) {
            return false;
        }
        galloc->remember_ids(graph, node_buffer_ids, leaf_buffer_ids);
        // The plan has replaced the measured sizes, so chunk queries and commit are refused until
        // the next measurement.
        galloc->measured = false;
        return galloc->grow_buffers(nullptr);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool ggml_gallocr_reserve(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    return ggml_gallocr_reserve_n(galloc, graph, nullptr, nullptr);
}

bool ggml_gallocr_alloc_graph(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    if (!galloc || !graph) {
        return false;
    }
    try {
        if (!galloc->plan_with_saved_ids(graph)) {
            return false;
        }
        // A single buffer may grow on demand. With several buffers the caller has to reserve
        // again, so a plan that does not fit fails before any tensor is moved.
        if (!galloc->fits() && (galloc->bufts.size() > 1 || !galloc->grow_buffers(nullptr))) {
            return false;
        }
        return galloc->place(graph) == GGML_STATUS_SUCCESS;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

size_t ggml_gallocr_get_buffer_size(ggml_gallocr_t galloc, int buffer_id) {
    if (!galloc || buffer_id < 0 || (size_t)buffer_id >= galloc->buffers.size()) {
        return 0;
    }
    // Two ids may share one buffer type; report each buffer once.
    return ggml_backend_buffer_get_size(galloc->buffers[(size_t)buffer_id]);
}

bool ggml_gallocr_measure_n_v1(ggml_gallocr_t galloc, struct ggml_cgraph * graph, const int * node_buffer_ids,
                               const int * leaf_buffer_ids) {
    if (!galloc || !graph) {
        return false;
    }
    // First step of measure, commit, alloc_graph_v2: it plans and records the ids but allocates
    // nothing. Clearing committed forces a new commit before the next alloc_graph_v2.
    try {
        if (!galloc->plan(graph, node_buffer_ids, leaf_buffer_ids)) {
            galloc->measured = false;
            return false;
        }
        galloc->remember_ids(graph, node_buffer_ids, leaf_buffer_ids);
        galloc->measured = true;
        galloc->committed = false;
        return true;
    } catch (const std::bad_alloc &) {
        galloc->measured = false;
        return false;
    }
}

uint32_t ggml_gallocr_measure_get_chunk_count_v1(ggml_gallocr_t galloc) {
    if (!galloc || !galloc->measured) {
        return 0;
    }
    uint32_t n = 0;
    for (size_t sz : galloc->planned_sizes) {
        n += sz > 0 ? 1 : 0;
    }
    return n;
}

bool ggml_gallocr_measure_get_chunk_v1(ggml_gallocr_t galloc, uint32_t index, ggml_backend_buffer_type_t * buft,
                                       uint64_t * bytes, uint64_t * largest_tensor_bytes) {
    if (!galloc || !galloc->measured) {
        return false;
    }
    uint32_t seen = 0;
    for (size_t b = 0; b < galloc->planned_sizes.size(); ++b) {
        if (galloc->planned_sizes[b] == 0) {
            continue;
        }
        // The index counts non-empty buffers only. With planned sizes {0, 4096, 64}, index 0
        // reports the 4096 bytes of buffer 1 and index 1 the 64 bytes of buffer 2.
        if (seen++ == index) {
            if (buft) {
                *buft = galloc->bufts[b];
            }
            if (bytes) {
                *bytes = galloc->planned_sizes[b];
            }
            if (largest_tensor_bytes) {
                *largest_tensor_bytes = galloc->planned_largest[b];
            }
            return true;
        }
    }
    return false;
}

int32_t ggml_gallocr_measure_commit_v2(ggml_gallocr_t galloc, uint32_t * out_flags) {
    uint32_t flags = 0;
    int32_t status = GGML_STATUS_SUCCESS;
    if (!galloc || !galloc->measured) {
        status = GGML_STATUS_FAILED;
    } else {
        try {
            if (!galloc->grow_buffers(&flags)) {
                status = GGML_STATUS_ALLOC_FAILED;
            } else {
                galloc->committed = true;
            }
        } catch (const std::bad_alloc &) {
            status = GGML_STATUS_ALLOC_FAILED;
        }
    }
    // Written on failure too, so the caller can read the flags whatever the status.
    if (out_flags) {
        *out_flags = flags;
    }
    return status;
}

int32_t ggml_gallocr_alloc_graph_v2(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    if (!galloc || !graph || !galloc->committed) {
        return GGML_STATUS_FAILED;
    }
    try {
        if (!galloc->plan_with_saved_ids(graph)) {
            return GGML_STATUS_FAILED;
        }
        // Unlike ggml_gallocr_alloc_graph, this never grows a buffer: a graph that needs more than
        // was committed gets ALLOC_FAILED and its tensors stay untouched.
        if (!galloc->fits()) {
            return GGML_STATUS_ALLOC_FAILED;
        }
        return galloc->place(graph);
    } catch (const std::bad_alloc &) {
        return GGML_STATUS_ALLOC_FAILED;
    }
}

} // extern "C"
