// Computation graphs: node and leaf lists in dependency order, built by a depth-first walk.
#include <atomic>
#include "ggml-ext.h"
#include "ggml-impl.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace ggml_internal;

namespace {

// Primes roughly doubling, so hash tables stay about half full.
const size_t PRIMES[] = {2,        3,        5,         11,        17,        37,        67,        131,
                         257,      521,      1031,      2053,      4099,      8209,      16411,     32771,
                         65537,    131101,   262147,    524309,    1048583,   2097169,   4194319,   8388617,
                         16777259, 33554467, 67108879,  134217757, 268435459, 536870923, 1073741827};

// Sizes the single block that ggml_new_graph_custom carves up, so the arrays counted here must
// match the ones laid out there. For size 2048 without grads, hash is 4099 and the bitset takes
// 129 words, on top of 4096 list pointers and 4099 keys.
size_t graph_nbytes(size_t size, bool grads) {
    const size_t hash = hash_size(size * 2);
    size_t nbytes = sizeof(struct ggml_cgraph);
    nbytes += size * sizeof(struct ggml_tensor *) * 2; // nodes, leafs
    nbytes += hash * sizeof(struct ggml_tensor *);     // hash keys
    if (grads) {
        nbytes += hash * sizeof(struct ggml_tensor *) * 2; // grads, grad_accs
    }
    nbytes += bitset_size(hash) * sizeof(uint32_t);
    return nbytes;
}

// Each list has its own limit of size entries. A full list drops the tensor and sets overflowed,
// which the caller has to check. A tensor without an op but with the param flag goes to nodes, not
// leafs.
void add_to_graph(struct ggml_cgraph * cgraph, struct ggml_tensor * t) {
    const bool is_leaf = t->op == GGML_OP_NONE && !(t->flags & GGML_TENSOR_FLAG_PARAM);
    if (is_leaf) {
        if (cgraph->n_leafs >= cgraph->size) {
            cgraph->overflowed = true;
            return;
        }
        if (t->name[0] == '\0') {
            // The generated name carries the index the tensor is about to take, so it must be
            // formatted before the counter moves. It is stored in the tensor, so a later graph
            // sees it as already named.
            ggml_format_name(t, "leaf_%d", cgraph->n_leafs);
        }
        cgraph->leafs[cgraph->n_leafs++] = t;
    } else {
        if (cgraph->n_nodes >= cgraph->size) {
            cgraph->overflowed = true;
            return;
        }
        if (t->name[0] == '\0') {
            ggml_format_name(t, "node_%d", cgraph->n_nodes);
        }
        cgraph->nodes[cgraph->n_nodes++] = t;
    }
}

} // namespace

namespace ggml_internal {

// Picks the first listed prime that is at least min_sz, so 100 gives 131. Beyond the last prime it
// only makes the number odd, which need not be prime.
size_t hash_size(size_t min_sz) {
    for (size_t p : PRIMES) {
        if (p >= min_sz) {
            return p;
        }
    }
    return min_sz | 1;
}

size_t bitset_size(size_t n) {
    // Rounds up to whole 32-bit words: 32 bits need 1 word, 33 need 2, and 0 need none.
    return (n + 31) >> 5;
}

// Linear probing from the key's home slot, wrapping at the end. It stops at the key or at the
// first unused slot, so the caller must test the used bit to tell the two apart. Coming back to
// the home slot means the table is full. The size must be above 0 because it is the divisor.
size_t hash_find(const struct ggml_hash_set * set, const struct ggml_tensor * key) {
    const size_t h = hash_of(key) % set->size;
    size_t i = h;
    while (bitset_get(set->used, i) && set->keys[i] != key) {
        i = (i + 1) % set->size;
        if (i == h) {
            return GGML_HASHSET_FULL;
        }
    }
    return i;
}

// A slot index comes back only for a key that was newly added; a key already present gives a
// marker value, not its slot. Only the pointer is stored, so the set does not own the tensor.
size_t hash_insert(struct ggml_hash_set * set, struct ggml_tensor * key) {
    const size_t i = hash_find(set, key);
    if (i == GGML_HASHSET_FULL) {
        return GGML_HASHSET_FULL;
    }
    if (bitset_get(set->used, i)) {
        return GGML_HASHSET_ALREADY_EXISTS;
    }
    bitset_set(set->used, i);
    set->keys[i] = key;
    return i;
}

// If either allocation fails, the other is released too, and the caller gets a set with null
// arrays and size 0 to test for.
struct ggml_hash_set hash_set_new(size_t size) {
    struct ggml_hash_set set {};
    set.size = hash_size(size);
    set.keys = (struct ggml_tensor **)std::calloc(set.size, sizeof(struct ggml_tensor *));
    set.used = (uint32_t *)std::calloc(bitset_size(set.size), sizeof(uint32_t));
    if (!set.keys || !set.used) {
        hash_set_free(&set);
    }
    return set;
}

// Meant for sets made by hash_set_new. The visited set of a graph points into its context's buffer
// and must not be passed here.
void hash_set_free(struct ggml_hash_set * set) {
    std::free(set->keys);
    std::free(set->used);
    set->keys = nullptr;
    set->used = nullptr;
    set->size = 0;
}

// Clearing the used bits is enough: hash_find reads a key only where its bit is set, so stale keys
// are never compared.
void hash_set_reset(struct ggml_hash_set * set) {
    if (set->used) {
        std::memset(set->used, 0, bitset_size(set->size) * sizeof(uint32_t));
    }
}

// Borrows nodes i0 up to but not including i1, without copying them, so the parent must outlive
// the view. With i0 = 3 and i1 = 10 the view has 7 nodes and its first is the parent's nodes[3].
// The range is not checked. Leafs and the visited set are not carried over, so a view is for
// reading, not for expanding.
struct ggml_cgraph graph_view(struct ggml_cgraph * cgraph, int i0, int i1) {
    struct ggml_cgraph view {};
    view.size = i1 - i0;
    view.n_nodes = i1 - i0;
    view.nodes = cgraph->nodes + i0;
    view.capture_allowed = cgraph->capture_allowed;
    return view;
}

// Reserves n consecutive keys and returns the first: a first call with n = 3 returns 1 and the
// next call gets 4. Counting starts at 1 because a plan_key of 0 marks a graph without a plan.
// Relaxed order is enough, as only uniqueness matters.
uint64_t next_plan_keys(uint64_t n) {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(n, std::memory_order_relaxed);
}

} // namespace ggml_internal

extern "C" {

// Lets a caller size a context in advance: object header plus the graph block, padded to the
// alignment.
size_t ggml_graph_overhead_custom(size_t size, bool grads) {
    return GGML_OBJECT_SIZE + GGML_PAD(graph_nbytes(size, grads), GGML_MEM_ALIGN);
}

size_t ggml_graph_overhead(void) {
    return ggml_graph_overhead_custom(GGML_DEFAULT_GRAPH_SIZE, false);
}

struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context * ctx, size_t size, bool grads) {
    // The upper bound keeps both size and size * 2 within 32-bit int range, so the cast to int
    // further down loses nothing.
    if (!ctx || size == 0 || size > (size_t)INT32_MAX / 2) {
        return nullptr;
    }
    struct ggml_object * obj = new_object(ctx, GGML_OBJECT_TYPE_GRAPH, graph_nbytes(size, grads));
    if (!obj) {
        return nullptr;
    }
    // The graph lives inside the context's buffer, so it shares the context's lifetime and has no
    // free of its own.
    auto * cgraph = (struct ggml_cgraph *)((char *)ctx->mem_buffer + obj->offs);
    const size_t hash = hash_size(size * 2);
    // The arrays follow the struct directly. Pointer arrays come first and the 32-bit bitset last,
    // so no padding is needed between them.
    auto ** ptr = (struct ggml_tensor **)(cgraph + 1);
    struct ggml_tensor ** nodes = ptr;
    ptr += size;
    struct ggml_tensor ** leafs = ptr;
    ptr += size;
    struct ggml_tensor ** keys = ptr;
    ptr += hash;
    struct ggml_tensor ** grads_ptr = nullptr;
    struct ggml_tensor ** grad_accs = nullptr;
    if (grads) {
        grads_ptr = ptr;
        ptr += hash;
        grad_accs = ptr;
        ptr += hash;
    }
    auto * used = (uint32_t *)ptr;
    // Only the bitset and the gradient arrays need zeroing. Nodes, leafs and keys stay
    // uninitialised, guarded by the counters and the used bits.
    std::memset(used, 0, bitset_size(hash) * sizeof(uint32_t));
    if (grads) {
        std::memset(grads_ptr, 0, hash * sizeof(struct ggml_tensor *));
        std::memset(grad_accs, 0, hash * sizeof(struct ggml_tensor *));
    }
    *cgraph = ggml_cgraph{};
    cgraph->size = (int)size;
    cgraph->nodes = nodes;
    cgraph->leafs = leafs;
    cgraph->grads = grads_ptr;
    cgraph->grad_accs = grad_accs;
    cgraph->visited_hash_set = ggml_hash_set{hash, used, keys};
    return cgraph;
}

struct ggml_cgraph * ggml_new_graph(struct ggml_context * ctx) {
    return ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, false);
}

// Post-order walk with an explicit stack: deep graphs never exhaust the thread stack.
void ggml_build_forward_expand(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor) {
    // After an overflow the graph ignores further calls until ggml_graph_clear resets the flag.
    if (!cgraph || !tensor || cgraph->overflowed) {
        return;
    }
    cgraph->plan_key = 0; // a grown graph is no longer the one planned
    struct Frame {
        struct ggml_tensor * t;
        int next_src;
    };
    std::vector<Frame> stack;
    // The visited set persists between calls, so expanding from a second output adds only tensors
    // not yet in the graph.
    const size_t first = hash_insert(&cgraph->visited_hash_set, tensor);
    if (first == GGML_HASHSET_ALREADY_EXISTS) {
        return;
    }
    if (first == GGML_HASHSET_FULL) {
        cgraph->overflowed = true;
        return;
    }
    stack.push_back({tensor, 0});
    while (!stack.empty()) {
        Frame & frame = stack.back();
        if (frame.next_src < GGML_MAX_SRC) {
            // The index advances before the source is pushed, so the walk resumes at the next
            // source once that subtree is done.
            struct ggml_tensor * src = frame.t->src[frame.next_src++];
            // A null source is skipped rather than ending the scan, since an optional operand can
            // leave a gap before later ones.
            if (!src) {
                continue;
            }
            // Sources are marked when pushed, not when finished, so a tensor reached along two
            // paths is on the stack only once.
            const size_t slot = hash_insert(&cgraph->visited_hash_set, src);
            if (slot == GGML_HASHSET_FULL) {
                cgraph->overflowed = true;
                return;
            }
            if (slot != GGML_HASHSET_ALREADY_EXISTS) {
                // The push may reallocate the vector and leave frame dangling, so it must not be
                // used after this; the next round fetches it again.
                stack.push_back({src, 0});
            }
            continue;
        }
        // Reached only when all sources are done, which gives dependency order. For c = a + b with
        // plain inputs, a and b become leafs 0 and 1, then c becomes node 0.
        add_to_graph(cgraph, frame.t);
        stack.pop_back();
        if (cgraph->overflowed) {
            return;
        }
    }
}

int ggml_graph_size(const struct ggml_cgraph * cgraph) {
    return cgraph ? cgraph->size : 0;
}

int ggml_graph_n_nodes(const struct ggml_cgraph * cgraph) {
    return cgraph ? cgraph->n_nodes : 0;
}

int ggml_graph_n_leafs(const struct ggml_cgraph * cgraph) {
    return cgraph ? cgraph->n_leafs : 0;
}

// Negative indices count from the end: with 5 nodes, -1 gives node 4, while -6 is still negative
// after the shift and gives null.
struct ggml_tensor * ggml_graph_node(struct ggml_cgraph * cgraph, int i) {
    if (!cgraph) {
        return nullptr;
    }
    if (i < 0) {
        i += cgraph->n_nodes;
    }
    return (i >= 0 && i < cgraph->n_nodes) ? cgraph->nodes[i] : nullptr;
}

struct ggml_tensor * ggml_graph_leaf(struct ggml_cgraph * cgraph, int i) {
    if (!cgraph || i < 0 || i >= cgraph->n_leafs) {
        return nullptr;
    }
    return cgraph->leafs[i];
}

// Only the first n_nodes entries of the returned array are set.
struct ggml_tensor ** ggml_graph_nodes(struct ggml_cgraph * cgraph) {
    return cgraph ? cgraph->nodes : nullptr;
}

// Linear search that returns the first match. Leafs are searched first, so a leaf wins over a node
// of the same name.
struct ggml_tensor * ggml_graph_get_tensor(const struct ggml_cgraph * cgraph, const char * name) {
    if (!cgraph || !name) {
        return nullptr;
    }
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        if (std::strcmp(cgraph->leafs[i]->name, name) == 0) {
            return cgraph->leafs[i];
        }
    }
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (std::strcmp(cgraph->nodes[i]->name, name) == 0) {
            return cgraph->nodes[i];
        }
    }
    return nullptr;
}

bool ggml_graph_overflowed(const struct ggml_cgraph * cgraph) {
    return cgraph && cgraph->overflowed;
}

void ggml_graph_clear(struct ggml_cgraph * cgraph) {
    if (!cgraph) {
        return;
    }
    cgraph->n_nodes = 0;
    cgraph->n_leafs = 0;
    cgraph->overflowed = false;
    cgraph->plan_key = 0;
    // Without this reset, tensors from the earlier build would count as visited and a rebuild
    // would leave them out.
    hash_set_reset(&cgraph->visited_hash_set);
}

void ggml_graph_set_capture_allowed(struct ggml_cgraph * graph, bool allowed) {
    if (graph) {
        graph->capture_allowed = allowed;
    }
}

bool ggml_graph_get_capture_allowed(const struct ggml_cgraph * graph) {
    return graph && graph->capture_allowed;
}

// Gives the graph a fresh nonzero key. Expanding or clearing the graph sets it back to 0, so
// freeze only once building is finished.
void ggml_graph_freeze(struct ggml_cgraph * graph) {
    if (graph) {
        graph->plan_key = ggml_internal::next_plan_keys(1);
    }
}

} // extern "C"
