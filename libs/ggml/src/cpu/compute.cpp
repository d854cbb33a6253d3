#include "compute.h"

#include "../backend/ggml-backend-impl.h"
#include "cpu-impl.h"
#include "ops/mul_mat.h"

#include "ggml-ext.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace ggml_cpu {

// A node as the threads run it, planned once per compute: the threads walk this short array, not the
// tensors of every node.
struct node_plan {
    struct ggml_tensor * node;
    struct ggml_tensor * const * group; // a fused group's nodes, node its last; NULL for a node on its own
    int group_nodes;                    // nodes in the group (1 for a node on its own)
    const op_entry * entry;
    uint32_t end; // task number after this node's
    int tasks;
    size_t work_offset; // where its part of the work buffer starts
    // The next node is a sibling: threads go on to it without waiting for this one's tasks to finish.
    bool joins_next;
    uint32_t run_end; // the end of its last sibling, which threads wait for
    bool prepared_before; // its shared work is an earlier sibling's, at the same offset: no prepare of its own
    // Run by the thread whose task finishes the run before it, on the heels of that task: the other threads
    // do not meet between the two runs, only after this one.
    bool tail;
    // A fused norm group whose result is this product's activation, run by each thread on its first task of
    // the product in place of a node of its own (NULL: none).
    struct ggml_tensor * const * prologue;
    int prologue_nodes;
    // A streamed product that takes its few f32 activation rows from its operand as they lie, each thread
    // for itself: no prepare by the first task, which the other threads waited for.
    bool own_rows;
    int result_readers; // nodes that read a norm group's result (0 for other nodes)
    // set_rows nodes (cache writes) of parts of this streamed product's result, run by each task on its part
    // of the result in place of nodes of their own (NULL: none).
    const struct ggml_tensor * rows_out[MAX_ROWS_OUT];
};

// Consecutive nodes that run as one kernel: no wait for all threads between them, and results between them
// that are never written.
struct fused_group {
    int first;
    int n;
    const op_entry * entry;
    int result_readers; // of a norm group's last node
};

struct Extent {
    const char * begin;
    const char * end;
};

// A planned node's reads and writes, found once per plan: [reads, writes) and [writes, end) in extents.
struct node_extents {
    uint32_t reads, writes, end;
};

struct compute_state {
    ThreadPool * pool;
    std::vector<node_plan> plan; // kept across computes, as are the buffers below
    int threads;                 // threads the graph runs on
    size_t work_bytes;           // work buffer the plan needs
    std::vector<fused_group> groups;
    std::vector<const struct ggml_tensor *> inner;                  // the groups' results before their last
    std::vector<const struct ggml_tensor *> results;                // the norm groups' last
    std::vector<std::pair<const struct ggml_tensor *, int>> reads; // their readers, by pointer
    std::vector<Extent> extents;                                   // the planned nodes' reads and writes
    std::vector<node_extents> extent_ranges;
    void * wdata;
    size_t wsize;
    uint64_t run; // this compute's number among all computes
    ggml_abort_callback abort_callback;
    void * abort_data;
    std::atomic<bool> aborted{false};
    // Tasks handed out and tasks finished, counted over the whole graph (node i owns the task numbers
    // after those of the nodes before it).
    alignas(64) std::atomic<uint32_t> next_task{0};
    alignas(64) std::atomic<uint32_t> done_tasks{0};
    // The end of the last node whose tasks have all finished, set by the task that finishes it: threads
    // wait on this word, written once per node, not on the counter every task adds to (spinning readers
    // of that line slow each finishing task down).
    alignas(64) Signal finished;
    // One more than the index of the last node whose shared work is prepared.
    alignas(64) Signal prepared;
};

bool should_stop(const compute_params * params) {
    compute_state * st = params->state;
    if (params->ith == 0 && st->abort_callback && !st->aborted.load(std::memory_order_relaxed) &&
        st->abort_callback(st->abort_data)) {
        st->aborted.store(true, std::memory_order_release); // after the task number it ran under
    }
    return st->aborted.load(std::memory_order_relaxed);
}

bool stopped(const compute_params * params) {
    return params->state->aborted.load(std::memory_order_relaxed);
}

namespace {

const struct ggml_tensor * product_of(const node_plan & p) {
    return p.group ? p.group[0] : p.node;
}

size_t align_work(size_t n) {
    return (n + 63) & ~(size_t)63;
}

constexpr int PREFETCH_NODES = 4;
// Siblings in one run: each new one is checked against all before it, so a long run would make planning
// quadratic; past a few the saved waits no longer count.
constexpr size_t MAX_SIBLINGS = 16;

void prefetch_tensor(const struct ggml_tensor * t) {
    static_assert(offsetof(struct ggml_tensor, data) < 256, "the fields planning reads lie in four lines");
    for (int line = 0; line < 256; line += 64) {
        __builtin_prefetch((const char *)t + line);
    }
}

// Work units (about one multiply-add or one element visit) below which one more thread costs more in
// synchronisation than it saves.
constexpr int64_t MIN_WORK_PER_THREAD = 32 * 1024;

// A streamed product (few activation rows) waits on its weights coming from memory, not on its
// multiply-adds: each weight element it reads costs about as much as this many multiply-adds from cache,
// so even a small one (a decode step's attention over one head's cached rows) is worth a task per thread.
constexpr int64_t STREAMED_MADD_WORK = 16;

bool streamed_product(const struct ggml_tensor * node) {
    return node->op == GGML_OP_MUL_MAT && mul_mat_streams(node->src[0]->type, node->src[1]->ne[1]);
}

int64_t node_work(const struct ggml_tensor * node) {
    const struct ggml_tensor * a = node->src[0];
    switch (node->op) {
    case GGML_OP_MUL_MAT:
        return a->ne[0] * a->ne[1] * ggml_nrows(node->src[1]);
    case GGML_OP_FLASH_ATTN_EXT:
    case GGML_OP_FLASH_ATTN_REL_POS:
        return 2 * ggml_nrows(a) * a->ne[0] * node->src[1]->ne[1];
    case GGML_OP_CONV_2D_DW:
        return ggml_nelements(node) * a->ne[0] * a->ne[1];
    case GGML_OP_LSTM_SEQ:
        return lstm_seq_work(node);
    case GGML_OP_SET_ROWS:
    case GGML_OP_MEAN:
    case GGML_OP_ARGMAX_FIRST:
        return ggml_nelements(a);
    default:
        return ggml_nelements(node);
    }
}

// Tasks of a node: as many as the op asks per thread for large nodes, fewer (down to one) for small ones.
// Past one per thread, a whole number per thread: threads reach a node together, and a last round that
// keeps a few of them busy while the rest wait costs as much as a full one.
int node_tasks(const op_entry * entry, const struct ggml_tensor * node, int nth) {
    const int64_t most = nth > 1 && entry->tasks_per_thread ? nth * entry->tasks_per_thread(node) : nth;
    const int64_t work = node_work(node);
    int64_t n = std::min(work / MIN_WORK_PER_THREAD, most);
    if (streamed_product(node)) {
        n = std::max(n, std::min<int64_t>(nth, work * STREAMED_MADD_WORK / MIN_WORK_PER_THREAD));
    }
    return n < 1 ? 1 : (int)(n > nth ? n / nth * nth : n);
}

uint64_t now_ns() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::atomic<bool> op_times_on{false};
std::atomic<uint64_t> op_times_ns[GGML_OP_COUNT];
std::atomic<uint64_t> product_times_ns[GGML_TYPE_COUNT];

// The threads' waits, tallied while op times are on: a compute's runs (one wait for all threads each), the
// waits that found their count short, those that outlasted the spin, and the time the threads spent in them.
struct wait_tally {
    std::atomic<uint64_t> computes, runs, waits, past_spin, ns;
};
wait_tally waits_tallied;

// Returns once `s` reaches `target`, tallied when asked (each thread's wait counts).
void wait_until(Signal & s, uint32_t target, bool tallied) {
    uint32_t v = s.load();
    if (v >= target) {
        return;
    }
    const uint64_t start = tallied ? now_ns() : 0;
    bool past_spin = false;
    for (; v < target; v = s.load()) {
        past_spin |= s.wait_while(v);
    }
    if (tallied) {
        waits_tallied.waits.fetch_add(1, std::memory_order_relaxed);
        waits_tallied.past_spin.fetch_add(past_spin ? 1 : 0, std::memory_order_relaxed);
        waits_tallied.ns.fetch_add(now_ns() - start, std::memory_order_relaxed);
    }
}

// The activation rows of a product that runs its norm as a prologue or makes its own rows, made by each thread
// once per compute (a thread's tasks of the siblings that read the same rows the same way take them again): no
// thread waits for another to make them.
const void * activation_rows(const compute_state * st, const node_plan & p) {
    struct Rows {
        uint64_t run = 0;
        const struct ggml_tensor * source = nullptr;
        enum ggml_type weights = GGML_TYPE_COUNT;
        const void * act = nullptr;
        std::vector<char> bytes;
    };
    thread_local Rows rows;
    const struct ggml_tensor * product = product_of(p);
    // A norm group's result and the operand a product reads in place hold the same values.
    const struct ggml_tensor * source = p.prologue ? p.prologue[p.prologue_nodes - 1] : product->src[1];
    if (rows.run == st->run && rows.source == source && rows.weights == product->src[0]->type) {
        return rows.act;
    }
    size_t stride = source->nb[1], f32_bytes = 0;
    if (p.prologue) {
        stride = align_work((size_t)source->ne[0] * sizeof(float));
        f32_bytes = (size_t)ggml_nrows(source) * stride;
    }
    rows.bytes.resize(f32_bytes + mul_mat_prologue_bytes(product) + 64);
    char * base = (char *)(((uintptr_t)rows.bytes.data() + 63) & ~(uintptr_t)63);
    const float * f32 = (const float *)source->data;
    if (p.prologue) {
        norm_group_rows(p.prologue, p.prologue_nodes, (float *)base, stride);
        f32 = (const float *)base;
    }
    rows.act = mul_mat_prologue_rows(product, f32, stride, base + f32_bytes);
    rows.run = st->run;
    rows.source = source;
    rows.weights = product->src[0]->type;
    return rows.act;
}

// The node's first task prepares its shared work; the other tasks wait for it. True when the task was the
// last of its run to finish.
bool run_task(compute_state * st, const node_plan & p, int index, int task, bool tallied) {
    compute_params params{task, p.tasks, (char *)st->wdata + p.work_offset, st->wsize - p.work_offset, st,
                          p.group, {p.rows_out[0], p.rows_out[1]}};
    if (p.prologue || p.own_rows) {
        params.wdata = const_cast<void *>(activation_rows(st, p)); // the product only reads it
    } else if (p.entry->prepare) {
        if (task == 0) {
            // A sibling's prepare follows the one before it, so the count below only ever rises.
            if (index > 0 && st->plan[(size_t)index - 1].joins_next) {
                wait_until(st->prepared, (uint32_t)index, tallied);
            }
            if (!p.prepared_before) {
                p.entry->prepare(&params, p.node);
            }
            st->prepared.set((uint32_t)index + 1);
        }
        wait_until(st->prepared, (uint32_t)index + 1, tallied);
    }
    p.entry->forward(&params, p.node);
    if (task == 0) {
        (void)should_stop(&params); // before the count below, so every thread sees it with the node's end
    }
    // Siblings' tasks finish in any order: the task that brings the count to the last sibling's end,
    // whichever sibling it ran, tells them all done.
    return st->done_tasks.fetch_add(1, std::memory_order_acq_rel) + 1 == p.run_end;
}

size_t run_last(const compute_state * st, size_t i) {
    while (st->plan[i].joins_next) {
        ++i;
    }
    return i;
}

// Runs the tails from plan[next] on, if any (whose task numbers no other thread takes), in a loop, not nested,
// as a graph on one thread is all tails; then tells the waiting threads the tasks are done up to the last
// tail's end (`end` where none ran). Once stopped, the tails are skipped, but the threads are still told.
void run_tails(compute_state * st, size_t next, uint32_t end, bool tallied) {
    while (next < st->plan.size() && st->plan[next].tail) {
        const size_t last = run_last(st, next);
        // No thread takes a task number until the tail is done, so this store races with none.
        st->next_task.store(st->plan[last].end, std::memory_order_relaxed);
        for (size_t j = next; j <= last && !st->aborted.load(std::memory_order_relaxed); ++j) {
            (void)run_task(st, st->plan[j], (int)j, 0, tallied);
        }
        end = st->plan[last].run_end;
        next = last + 1;
    }
    st->finished.set(end);
}

// Called by the task that finished the run of node i.
void finish_run(compute_state * st, size_t i, bool tallied) {
    const size_t last = run_last(st, i);
    run_tails(st, last + 1, st->plan[last].run_end, tallied);
}

const op_entry NORM_MUL_ADD_ENTRY = {forward_norm_mul_add, nullptr, nullptr};
const op_entry NORM_MUL_ENTRY = {forward_norm_mul, nullptr, nullptr};
const op_entry UNARY_MUL_ENTRY = {forward_unary_mul, nullptr, nullptr};

bool is_norm_group(const op_entry * entry) {
    return entry == &NORM_MUL_ADD_ENTRY || entry == &NORM_MUL_ENTRY;
}
// Sized by the group's first node, the product, as the GEMM is.
const op_entry MUL_MAT_EPILOGUE_ENTRY = {forward_mul_mat_epilogue, nullptr, nullptr, tasks_per_thread_mul_mat,
                                         prepare_mul_mat};

// The groups that may fuse: norm -> mul (-> add) chains, a gated activation (activation -> mul), and a
// product with the element-wise nodes after it.
// All but a group's last node must have one reader, the next node of the group, and be no graph output:
// a group is cut short before an intermediate result that something else reads (and dropped if too short).
// Readers are counted in one pass over the graph for all groups at once.
void find_fused_groups(const struct ggml_cgraph * graph, compute_state & st) {
    std::vector<fused_group> & groups = st.groups;
    auto & reads = st.reads; // intermediate -> its readers
    std::vector<const struct ggml_tensor *> & inner = st.inner;
    std::vector<const struct ggml_tensor *> & results = st.results;
    groups.clear();
    inner.clear();
    results.clear();
    for (int i = 0; i + 1 < graph->n_nodes; ++i) {
        struct ggml_tensor * const * nodes = graph->nodes + i;
        fused_group g{i, 0, nullptr, 0};
        if (i + 2 < graph->n_nodes && fusable_norm_mul_add(nodes[0], nodes[1], nodes[2])) {
            g = {i, 3, &NORM_MUL_ADD_ENTRY, 0};
        } else if (fusable_norm_mul(nodes[0], nodes[1])) {
            g = {i, 2, &NORM_MUL_ENTRY, 0};
        } else if (fusable_unary_mul(nodes[0], nodes[1])) {
            g = {i, 2, &UNARY_MUL_ENTRY, 0};
        } else if (const int steps = mul_mat_epilogue_nodes(nodes, graph->n_nodes - i); steps > 0) {
            g = {i, 1 + steps, &MUL_MAT_EPILOGUE_ENTRY, 0};
        } else {
            continue;
        }
        groups.push_back(g);
        for (int j = 0; j + 1 < g.n; ++j) {
            inner.push_back(nodes[j]);
        }
        if (is_norm_group(g.entry)) {
            results.push_back(nodes[g.n - 1]); // its readers decide whether products run it (move_norms_into_products)
        }
        i += g.n - 1; // no group starts inside another
    }
    if (groups.empty()) {
        return;
    }
    // Open addressing, at most half full: a look-up takes a probe or two, where a binary search over the
    // sorted intermediates, its branches mispredicted for every operand of every node, took half the planning
    // of a decode step's graph.
    size_t slots = 16;
    while (slots < 2 * (inner.size() + results.size())) {
        slots *= 2;
    }
    reads.assign(slots, {nullptr, 0});
    auto slot_of = [&](const struct ggml_tensor * t) {
        size_t i = (size_t)(((uintptr_t)t >> 4) * 0x9E3779B97F4A7C15ull >> 32) & (slots - 1);
        while (reads[i].first && reads[i].first != t) {
            i = (i + 1) & (slots - 1);
        }
        return i;
    };
    for (const struct ggml_tensor * t : inner) {
        reads[slot_of(t)].first = t;
    }
    for (const struct ggml_tensor * t : results) {
        reads[slot_of(t)].first = t;
    }
    auto count = [&](const struct ggml_tensor * t) {
        auto & e = reads[slot_of(t)];
        if (e.first) {
            ++e.second;
        }
    };
    // Pointers only, no look into the operands: a view is itself a node whose first source is what it
    // views, so a read through a view counts as a reader too.
    for (int i = 0; i < graph->n_nodes; ++i) {
        for (const struct ggml_tensor * s : graph->nodes[i]->src) {
            if (s) {
                count(s);
            }
        }
    }
    auto readers = [&](const struct ggml_tensor * t) { return reads[slot_of(t)].second; };
    // A result the group never writes.
    auto skippable = [&](const struct ggml_tensor * t) {
        return readers(t) == 1 && !(t->flags & GGML_TENSOR_FLAG_OUTPUT);
    };
    std::erase_if(groups, [&](fused_group & g) {
        struct ggml_tensor * const * nodes = graph->nodes + g.first;
        if (is_norm_group(g.entry)) {
            g.result_readers = readers(nodes[g.n - 1]);
        }
        if (g.entry == &NORM_MUL_ADD_ENTRY) {
            return !skippable(nodes[0]) || !skippable(nodes[1]);
        }
        if (g.entry == &NORM_MUL_ENTRY || g.entry == &UNARY_MUL_ENTRY) {
            return !skippable(nodes[0]);
        }
        // The product is written whatever follows it; the results after it up to the last are not.
        if (readers(nodes[0]) != 1) {
            return true;
        }
        int n = 2;
        while (n < g.n && skippable(nodes[n - 1])) {
            ++n;
        }
        g.n = n;
        return !mul_mat_epilogue_memory_ok(nodes, n);
    });
}

bool overlap(const Extent & x, const Extent & y) {
    return x.begin < y.end && y.begin < x.end;
}

Extent extent_of(const struct ggml_tensor * t) {
    return {(const char *)t->data, (const char *)t->data + ggml_nbytes(t)};
}

// The tensors a planned node reads (its nodes' operands from outside it) and writes (its result and, for a
// product's group, the product).
// A product's prologue reads what its norm group reads, not the group's result.
template <typename F> void for_reads(const node_plan & p, F f) {
    auto outside = [&f](struct ggml_tensor * const * nodes, int n, const struct ggml_tensor * skip) {
        for (int i = 0; i < n; ++i) {
            for (const struct ggml_tensor * s : nodes[i]->src) {
                if (s && s != skip && std::find(nodes, nodes + n, s) == nodes + n) {
                    f(s);
                }
            }
        }
    };
    const struct ggml_tensor * normed = p.prologue ? p.prologue[p.prologue_nodes - 1] : nullptr;
    outside(p.group ? p.group : &p.node, p.group_nodes, normed);
    if (p.prologue) {
        outside(p.prologue, p.prologue_nodes, nullptr);
    }
    for (const struct ggml_tensor * w : p.rows_out) {
        if (w) {
            f(w->src[1]); // its source is the product's result
        }
    }
}

template <typename F> void for_writes(const node_plan & p, F f) {
    f(p.node);
    if (p.group && p.group[0] != p.node) {
        f(p.group[0]);
    }
    for (const struct ggml_tensor * w : p.rows_out) {
        if (w) {
            f(w);
        }
    }
}

// A node that needs no shared preparation and no work buffer.
bool plain(const node_plan & p) {
    return !p.entry->prepare && !p.entry->work_size && !op_table_entry(product_of(p)->op)->work_size;
}

// Plain nodes in a row of siblings: a bound on the pairs planning compares.
constexpr size_t MAX_PLAIN_RUN = 8;

// Streamed products of one activation (a decode step's query, key and value projections) run as siblings:
// one wait for all of them instead of one each. Products of many rows do not: a wait is nothing to them,
// and side by side they held their scratch side by side (an encoder layer's three projections took 18 MB
// at Whisper tiny's width on 15 threads, one alone 7). So do plain nodes one after the other (a decoder
// layer's two rotations, its key and value cache writes), whose one task each would otherwise run alone
// between two waits. A sibling must read nothing the ones before it write, nor write what they read or write.
// The nodes' extents come from find_extents.
bool joins(const compute_state & st, size_t run_start, size_t next) {
    const struct ggml_tensor * a = product_of(st.plan[run_start]);
    const struct ggml_tensor * b = product_of(st.plan[next]);
    const size_t n = next - run_start;
    const bool products = streamed_product(a) && streamed_product(b) && a->src[1] == b->src[1];
    if (!products && !(n < MAX_PLAIN_RUN && plain(st.plan[run_start]) && plain(st.plan[next]))) {
        return false;
    }
    const Extent * e = st.extents.data();
    // Any of [x0, x1) overlapping any of [y0, y1).
    auto any = [e](uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
        for (uint32_t x = x0; x < x1; ++x) {
            for (uint32_t y = y0; y < y1; ++y) {
                if (overlap(e[x], e[y])) {
                    return true;
                }
            }
        }
        return false;
    };
    const node_extents & m = st.extent_ranges[next];
    for (size_t i = run_start; i < next; ++i) {
        const node_extents & r = st.extent_ranges[i];
        if (any(m.writes, m.end, r.reads, r.end) || any(m.reads, m.writes, r.writes, r.end)) {
            return false;
        }
    }
    return true;
}

// Each planned node's reads and writes, once: a sibling is checked against every one before it in its run.
void find_extents(compute_state & st) {
    st.extents.clear();
    st.extent_ranges.clear();
    for (const node_plan & p : st.plan) {
        node_extents x;
        x.reads = (uint32_t)st.extents.size();
        for_reads(p, [&](const struct ggml_tensor * t) { st.extents.push_back(extent_of(t)); });
        x.writes = (uint32_t)st.extents.size();
        for_writes(p, [&](const struct ggml_tensor * t) { st.extents.push_back(extent_of(t)); });
        x.end = (uint32_t)st.extents.size();
        st.extent_ranges.push_back(x);
    }
}

// A run of one-task nodes with no shared preparation (a norm between two products, an activation, a cache
// write) is the tail of the run before it: the thread that finishes that run goes on to it at once, where
// every thread would otherwise meet, wait while one of them runs it, and meet again. Such a first run (a
// decode step's embedding) follows none: the calling thread runs it before it calls the workers.
void mark_tails(std::vector<node_plan> & plan) {
    for (size_t start = 0; start < plan.size();) {
        size_t end = start;
        bool small = true;
        for (;; ++end) {
            small = small && plan[end].tasks == 1 && !plan[end].entry->prepare;
            if (!plan[end].joins_next) {
                break;
            }
        }
        for (size_t i = start; i <= end; ++i) {
            plan[i].tail = small;
        }
        start = end + 1;
    }
}

// Activation rows a product normalises itself: each task reads the whole row anyway, and a norm of a few rows
// on one thread, all others waiting, lay on a decode step's critical path between two products.
constexpr int64_t MAX_PROLOGUE_ROWS = 4;

// Products right after the norm group plan[i] that may run it as their prologue: all its readers, streamed
// products of its result, writing nothing the group reads (0: none, the group stays a node).
size_t prologue_readers(const std::vector<node_plan> & plan, size_t i) {
    const node_plan & g = plan[i];
    const struct ggml_tensor * r = g.node;
    if (!is_norm_group(g.entry) || g.result_readers < 1 || (r->flags & GGML_TENSOR_FLAG_OUTPUT) ||
        ggml_nrows(r) > MAX_PROLOGUE_ROWS || r->ne[2] != 1 || r->ne[3] != 1) {
        return 0;
    }
    const size_t n = (size_t)g.result_readers;
    if (i + n >= plan.size()) {
        return 0;
    }
    std::vector<Extent> reads;
    for_reads(g, [&](const struct ggml_tensor * t) { reads.push_back(extent_of(t)); });
    for (size_t j = i + 1; j <= i + n; ++j) {
        const struct ggml_tensor * product = product_of(plan[j]);
        if (!streamed_product(product) || product->src[1] != r || plan[j].prologue) {
            return 0;
        }
        bool clash = false;
        for_writes(plan[j], [&](const struct ggml_tensor * t) {
            for (const Extent & e : reads) {
                clash = clash || overlap(extent_of(t), e);
            }
        });
        if (clash) {
            return 0;
        }
    }
    return n;
}

// A streamed product of few f32 rows without a prologue: converting them (or reading them in place) on every
// thread costs less than a prepare the other threads wait for (a decode step's output and second feed-forward
// products waited up to a few microseconds each).
bool takes_rows_as_they_lie(const node_plan & p) {
    const struct ggml_tensor * product = product_of(p);
    const struct ggml_tensor * b = product->src[1];
    return !p.prologue && p.entry->prepare == prepare_mul_mat && streamed_product(product) &&
           b->type == GGML_TYPE_F32 && b->nb[0] == sizeof(float) && ggml_nrows(b) <= MAX_PROLOGUE_ROWS &&
           b->ne[2] == 1 && b->ne[3] == 1;
}

// Task numbers again once nodes left the plan.
void number_tasks(std::vector<node_plan> & plan) {
    uint32_t end = 0;
    for (node_plan & p : plan) {
        end += (uint32_t)p.tasks;
        p.end = p.run_end = end;
    }
}

// The norm groups every reader of which runs them as a prologue leave the plan.
void move_norms_into_products(std::vector<node_plan> & plan) {
    size_t kept = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (const size_t n = prologue_readers(plan, i); n > 0) {
            for (size_t j = i + 1; j <= i + n; ++j) {
                plan[j].prologue = plan[i].group;
                plan[j].prologue_nodes = plan[i].group_nodes;
            }
            continue;
        }
        plan[kept++] = plan[i];
    }
    plan.resize(kept);
    number_tasks(plan);
}

// Nodes before a set_rows node searched for the product it writes (a decode step's key and value products
// lie one and two nodes before their cache writes).
constexpr size_t ROWS_OUT_REACH = 4;

// The streamed product before plan[j], a set_rows node, a part of whose result it writes as it lies (a decode
// step's keys and values are two parts of one product's), if the write may run
// in the product's tasks: nothing from the product to it touches what the write reads or writes, and the
// product reads nothing it writes. plan.size() where none.
size_t rows_out_product(const std::vector<node_plan> & plan, const std::vector<bool> & moved, size_t j) {
    const node_plan & w = plan[j];
    if (w.node->op != GGML_OP_SET_ROWS || w.group || !set_rows_in_parts(w.node)) {
        return plan.size();
    }
    const struct ggml_tensor * src = w.node->src[0];
    std::vector<Extent> reads, writes;
    for_reads(w, [&](const struct ggml_tensor * t) { reads.push_back(extent_of(t)); });
    for_writes(w, [&](const struct ggml_tensor * t) { writes.push_back(extent_of(t)); });
    auto touches = [](const std::vector<Extent> & es, const struct ggml_tensor * t) {
        return std::any_of(es.begin(), es.end(), [&](const Extent & e) { return overlap(e, extent_of(t)); });
    };
    for (size_t i = j; i-- > 0 && j - i <= ROWS_OUT_REACH;) {
        const node_plan & p = plan[i];
        const struct ggml_tensor * r = p.node;
        if (moved[i]) {
            continue; // its write runs in a product before it, which the search meets
        }
        bool clash = false;
        for_reads(p, [&](const struct ggml_tensor * t) { clash = clash || touches(writes, t); });
        if (clash) {
            return plan.size();
        }
        const Extent in = extent_of(r), part = extent_of(src);
        if (streamed_product(product_of(p)) && !p.rows_out[MAX_ROWS_OUT - 1] && r->type == GGML_TYPE_F32 &&
            ggml_is_contiguous(r) && in.begin <= part.begin && part.end <= in.end &&
            (part.begin - in.begin) % (ptrdiff_t)sizeof(float) == 0) {
            return i;
        }
        for_writes(p, [&](const struct ggml_tensor * t) { clash = clash || touches(reads, t) || touches(writes, t); });
        if (clash) {
            return plan.size();
        }
    }
    return plan.size();
}

// Cache writes that run in the tasks of the product they write leave the plan.
void move_row_writes_into_products(std::vector<node_plan> & plan) {
    std::vector<bool> moved(plan.size(), false);
    for (size_t j = 0; j < plan.size(); ++j) {
        if (const size_t i = rows_out_product(plan, moved, j); i < plan.size()) {
            *std::find(plan[i].rows_out, plan[i].rows_out + MAX_ROWS_OUT, nullptr) = plan[j].node;
            moved[j] = true;
        }
    }
    size_t kept = 0;
    for (size_t j = 0; j < plan.size(); ++j) {
        if (!moved[j]) {
            plan[kept++] = plan[j];
        }
    }
    plan.resize(kept);
    number_tasks(plan);
}

// The nodes that compute, in order: nodes that only describe memory or are empty are left out, and a
// fused group becomes its last node running the group's kernel, sized by its first. The graph runs on as
// many threads as its largest node can use.
void plan_nodes(const struct ggml_cgraph * graph, int nth, compute_state & st) {
    find_fused_groups(graph, st);
    const std::vector<fused_group> & groups = st.groups;
    std::vector<node_plan> & plan = st.plan;
    plan.clear();
    uint32_t end = 0;
    int threads = 1;
    size_t c = 0;
    for (int i = 0; i < graph->n_nodes; ++i) {
        struct ggml_tensor * node = graph->nodes[i];
        struct ggml_tensor * sizing = node;
        struct ggml_tensor * const * group = nullptr;
        int group_nodes = 1;
        const op_entry * entry = op_table_entry(node->op);
        if (c < groups.size() && groups[c].first == i) {
            group = graph->nodes + i;
            group_nodes = groups[c].n;
            entry = groups[c].entry;
            i += groups[c].n - 1;
            node = graph->nodes[i];
            ++c;
        }
        if (!entry->forward || ggml_is_empty(node)) {
            continue;
        }
        const int n = node_tasks(entry, sizing, nth);
        threads = std::max(threads, std::min(n, nth));
        end += (uint32_t)n;
        plan.push_back({node, group, group_nodes, entry, end, n, 0, false, end, false, false, nullptr, 0, false,
                        group ? groups[c - 1].result_readers : 0, {}});
    }
    move_norms_into_products(plan);
    move_row_writes_into_products(plan);
    for (node_plan & p : plan) {
        p.own_rows = takes_rows_as_they_lie(p);
    }
    find_extents(st);
    // Siblings take their parts of the work buffer one after the other, but for products whose prepared
    // activation is an earlier sibling's: they read it there (converted or quantised once for the run).
    size_t run_start = 0, run_bytes = 0;
    st.work_bytes = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        node_plan & p = plan[i];
        const struct ggml_tensor * sizing = product_of(p);
        const op_entry * own = op_table_entry(sizing->op);
        const size_t bytes = own->work_size ? align_work(own->work_size(sizing, nth)) : 0;
        if (i > 0 && i - run_start < MAX_SIBLINGS && joins(st, run_start, i)) {
            plan[i - 1].joins_next = true;
            for (size_t j = run_start; j < i && p.entry->prepare == prepare_mul_mat; ++j) {
                if (plan[j].entry->prepare == prepare_mul_mat && !plan[j].prepared_before &&
                    mul_mat_same_prepare(product_of(plan[j]), sizing)) {
                    p.prepared_before = true;
                    p.work_offset = plan[j].work_offset;
                    break;
                }
            }
        } else {
            run_start = i;
            run_bytes = 0;
        }
        if (!p.prepared_before) {
            p.work_offset = run_bytes;
            run_bytes += bytes;
        }
        st.work_bytes = std::max(st.work_bytes, run_bytes);
    }
    for (size_t i = plan.size(); i-- > 1;) {
        if (plan[i - 1].joins_next) {
            plan[i - 1].run_end = plan[i].run_end;
        }
    }
    mark_tails(plan);
    // Fewer threads than nth: no node has more tasks than threads, as node_tasks gives a node either at most
    // its share of work or a multiple of nth.
    st.threads = threads;
}

void add_op_time(const node_plan & p, uint64_t ns) {
    const struct ggml_tensor * t = product_of(p);
    op_times_ns[t->op].fetch_add(ns, std::memory_order_relaxed);
    if (t->op == GGML_OP_MUL_MAT) {
        product_times_ns[t->src[0]->type].fetch_add(ns, std::memory_order_relaxed);
    }
}

// Nodes run in order, each split into tasks. Tasks go to whichever thread asks first, and a thread waits
// only for the node's tasks to finish, not for the other threads: a thread that lost its core holds up no
// node it has not started, and catches up by finding those nodes done.
void run_nodes(void * arg, int ith) {
    auto * st = (compute_state *)arg;
    const size_t n_plan = st->plan.size();
    const bool tallied = op_times_on.load(std::memory_order_relaxed);
    const bool timed = ith == 0 && tallied;
    uint64_t node_start = timed ? now_ns() : 0;
    for (size_t i = 0; i < n_plan; ++i) {
        const node_plan & p = st->plan[i];
        // A node's plan and tensors were last read at planning, a graph's streams ago: fetch the plan a few
        // nodes ahead, the tensors of the node after next (whose plan came in a node ago) and the operands of
        // the next (whose tensors came in a node ago), so a node does not start on misses. Only the calling
        // thread looks into the graph: a worker that fell behind may still be here once it is freed.
        if (i + 3 < n_plan) {
            __builtin_prefetch(&st->plan[i + 3]);
            __builtin_prefetch((const char *)(&st->plan[i + 3] + 1) - 1);
        }
        if (ith == 0 && i + 2 < n_plan) {
            const node_plan & q = st->plan[i + 2];
            prefetch_tensor(q.node);
            if (q.group) {
                prefetch_tensor(q.group[0]);
            }
        }
        if (ith == 0 && i + 1 < n_plan) {
            for (const struct ggml_tensor * s : product_of(st->plan[i + 1])->src) {
                if (s) {
                    prefetch_tensor(s);
                }
            }
        }
        if (timed && i > 0) {
            const uint64_t t = now_ns();
            add_op_time(st->plan[i - 1], t - node_start);
            node_start = t;
        }
        const uint32_t first = p.end - (uint32_t)p.tasks;
        for (uint32_t t = p.tail ? p.end : st->next_task.load(std::memory_order_relaxed); t < p.end;) {
            if (st->next_task.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
                if (run_task(st, p, (int)i, (int)(t - first), tallied)) {
                    finish_run(st, i, tallied);
                }
                t = st->next_task.load(std::memory_order_relaxed);
            }
        }
        if (p.joins_next || (i + 1 < n_plan && st->plan[i + 1].tail)) {
            continue;
        }
        if (ith != 0 && i + 1 == n_plan) {
            return; // no node after this one to wait for: the calling thread waits for the graph's end
        }
        wait_until(st->finished, p.end, tallied);
        // A flag raised by this node's tasks stops every thread here. A thread that fell behind may find it
        // raised by a later node whose tasks still run: workers may leave, but the calling thread goes on
        // to that node, as the run ends when it returns.
        if (st->aborted.load(std::memory_order_acquire) &&
            (ith != 0 || st->next_task.load(std::memory_order_relaxed) <= p.end)) {
            return;
        }
    }
    if (timed && n_plan > 0) {
        add_op_time(st->plan[n_plan - 1], now_ns() - node_start);
    }
}

} // namespace

bool graph_supported(const struct ggml_cgraph * graph) {
    for (int i = 0; i < graph->n_nodes; ++i) {
        // The tensors of a graph that has just run are mostly out of cache (its weights went through it):
        // fetch the nodes ahead and their operands a little later, so the misses overlap.
        if (i + 2 * PREFETCH_NODES < graph->n_nodes) {
            prefetch_tensor(graph->nodes[i + 2 * PREFETCH_NODES]);
        }
        if (i + PREFETCH_NODES < graph->n_nodes) {
            for (const struct ggml_tensor * s : graph->nodes[i + PREFETCH_NODES]->src) {
                if (s) {
                    prefetch_tensor(s);
                }
            }
        }
        const struct ggml_tensor * node = graph->nodes[i];
        const op_entry * entry = op_table_entry(node->op);
        if (!entry || !entry->supports(node)) {
            return false;
        }
        if (entry->forward && !ggml_is_empty(node) && !node->data) {
            return false; // not allocated
        }
    }
    return true;
}

size_t graph_work_size(const struct ggml_cgraph * graph, int n_threads) {
    compute_state st;
    plan_nodes(graph, n_threads, st);
    return st.work_bytes;
}

GraphRunner::GraphRunner() : states_(std::make_unique<compute_state[]>(ThreadPool::SLOTS)) {}

GraphRunner::~GraphRunner() = default;

enum ggml_status GraphRunner::compute(ThreadPool & pool, struct ggml_cgraph * graph, WorkPool & work,
                                      ggml_abort_callback abort_callback, void * abort_data) {
    // A graph like the last (a decoder's next step) wants its threads again: they wake while this thread checks
    // and plans the graph, where a worker asleep since the last compute would otherwise start late, by a
    // chain of wakes, after planning.
    pool.wake_up(last_threads_);
    // Workers may still be leaving the last computes: this one takes a state none of them is in.
    compute_state & st = states_[pool.free_slot()];
    const uint64_t key = graph->plan_key;
    if (key != 0 && key == kept_key_ && pool.size() == kept_threads_) {
        st.plan = kept_->plan;
        st.threads = kept_->threads;
        st.work_bytes = kept_->work_bytes;
    } else {
        if (!graph_supported(graph)) {
            return GGML_STATUS_FAILED;
        }
        plan_nodes(graph, pool.size(), st);
        kept_key_ = 0;
        if (key != 0) {
            if (!kept_) {
                kept_ = std::make_unique<compute_state>();
            }
            kept_->plan = st.plan;
            kept_->threads = st.threads;
            kept_->work_bytes = st.work_bytes;
            kept_key_ = key;
            kept_threads_ = pool.size();
        }
    }
    // Given back once the run has returned, when no task runs any more.
    const WorkPool::Lease scratch = work.take(st.work_bytes);
    if (scratch.size() < st.work_bytes) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    if (abort_callback && abort_callback(abort_data)) {
        return GGML_STATUS_ABORTED;
    }
    st.pool = &pool;
    st.wdata = scratch.data();
    st.wsize = scratch.size();
    static std::atomic<uint64_t> computes{0};
    st.run = computes.fetch_add(1, std::memory_order_relaxed) + 1;
    st.abort_callback = abort_callback;
    st.abort_data = abort_data;
    st.aborted.store(false, std::memory_order_relaxed);
    st.next_task.store(0, std::memory_order_relaxed);
    st.done_tasks.store(0, std::memory_order_relaxed);
    st.finished.store(0);
    st.prepared.store(0);
    const bool tallied = op_times_on.load(std::memory_order_relaxed);
    if (tallied) {
        waits_tallied.computes.fetch_add(1, std::memory_order_relaxed);
        // Every run's end but those a tail follows.
        const auto ends = std::count_if(st.plan.begin(), st.plan.end(), [](const node_plan & p) { return !p.joins_next; });
        const auto tails = std::count_if(st.plan.begin(), st.plan.end(), [](const node_plan & p) { return p.tail && !p.joins_next; });
        waits_tallied.runs.fetch_add((uint64_t)(ends - tails), std::memory_order_relaxed);
    }
    last_threads_ = st.threads;
    if (!st.plan.empty() && st.plan[0].tail) {
        const uint64_t start = tallied ? now_ns() : 0;
        run_tails(&st, 0, 0, tallied);
        if (tallied) {
            add_op_time(st.plan[0], now_ns() - start);
        }
    }
    pool.run(run_nodes, &st, st.threads);
    // Workers may leave a run after it returns: a tallied compute returns once their waits are recorded.
    if (tallied) {
        pool.settle();
    }
    return st.aborted.load() ? GGML_STATUS_ABORTED : GGML_STATUS_SUCCESS;
}

} // namespace ggml_cpu

void ggml_cpu_op_times_enable(bool on) {
    if (on) {
        for (auto & t : ggml_cpu::op_times_ns) {
            t.store(0, std::memory_order_relaxed);
        }
        for (auto & t : ggml_cpu::product_times_ns) {
            t.store(0, std::memory_order_relaxed);
        }
        ggml_cpu::wait_tally & w = ggml_cpu::waits_tallied;
        for (std::atomic<uint64_t> * t : {&w.computes, &w.runs, &w.waits, &w.past_spin, &w.ns}) {
            t->store(0, std::memory_order_relaxed);
        }
    }
    ggml_cpu::op_times_on.store(on, std::memory_order_relaxed);
}

void ggml_cpu_op_times_read(uint64_t * ns) {
    for (int i = 0; i < GGML_OP_COUNT; ++i) {
        ns[i] = ggml_cpu::op_times_ns[i].load(std::memory_order_relaxed);
    }
}

void ggml_cpu_product_times_read(uint64_t * ns) {
    for (int i = 0; i < GGML_TYPE_COUNT; ++i) {
        ns[i] = ggml_cpu::product_times_ns[i].load(std::memory_order_relaxed);
    }
}

void ggml_cpu_wait_stats_read(struct ggml_cpu_wait_stats * out) {
    const ggml_cpu::wait_tally & w = ggml_cpu::waits_tallied;
    out->computes = w.computes.load(std::memory_order_relaxed);
    out->runs = w.runs.load(std::memory_order_relaxed);
    out->waits = w.waits.load(std::memory_order_relaxed);
    out->waits_past_spin = w.past_spin.load(std::memory_order_relaxed);
    out->wait_ns = w.ns.load(std::memory_order_relaxed);
}
