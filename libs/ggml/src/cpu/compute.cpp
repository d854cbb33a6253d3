#include "compute.h"

#include "cpu-impl.h"

#include <new>

namespace ggml_cpu {

struct compute_state {
    ThreadPool * pool;
    struct ggml_cgraph * graph;
    void * wdata;
    size_t wsize;
    ggml_abort_callback abort_callback;
    void * abort_data;
    std::atomic<bool> aborted{false};
};

bool should_stop(const compute_params * params) {
    compute_state * st = params->state;
    if (params->ith == 0 && st->abort_callback && !st->aborted.load(std::memory_order_relaxed) &&
        st->abort_callback(st->abort_data)) {
        st->aborted.store(true, std::memory_order_relaxed);
    }
    return st->aborted.load(std::memory_order_relaxed);
}

void barrier(const compute_params * params) {
    params->state->pool->barrier();
}

namespace {

void run_nodes(void * arg, int ith) {
    auto * st = (compute_state *)arg;
    const int nth = st->pool->size();
    const compute_params params{ith, nth, st->wdata, st->wsize, st};
    struct ggml_cgraph * graph = st->graph;
    for (int i = 0; i < graph->n_nodes; ++i) {
        struct ggml_tensor * node = graph->nodes[i];
        const op_entry * entry = op_table_entry(node->op);
        if (!entry->forward || ggml_is_empty(node)) {
            continue; // every thread skips the same nodes, so no barrier is needed
        }
        entry->forward(&params, node);
        if (ith == 0) {
            (void)should_stop(&params);
        }
        st->pool->barrier();
        if (st->aborted.load(std::memory_order_relaxed)) {
            return;
        }
    }
}

} // namespace

bool graph_supported(const struct ggml_cgraph * graph) {
    for (int i = 0; i < graph->n_nodes; ++i) {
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
    size_t size = 0;
    for (int i = 0; i < graph->n_nodes; ++i) {
        const op_entry * entry = op_table_entry(graph->nodes[i]->op);
        if (entry && entry->work_size) {
            const size_t s = entry->work_size(graph->nodes[i], n_threads);
            size = s > size ? s : size;
        }
    }
    return size;
}

enum ggml_status compute_graph(ThreadPool & pool, struct ggml_cgraph * graph, std::vector<uint8_t> & work,
                               ggml_abort_callback abort_callback, void * abort_data) {
    if (!graph_supported(graph)) {
        return GGML_STATUS_FAILED;
    }
    const size_t need = graph_work_size(graph, pool.size());
    if (work.size() < need) {
        try {
            work.resize(need);
        } catch (const std::bad_alloc &) {
            return GGML_STATUS_ALLOC_FAILED;
        }
    }
    if (abort_callback && abort_callback(abort_data)) {
        return GGML_STATUS_ABORTED;
    }
    compute_state st;
    st.pool = &pool;
    st.graph = graph;
    st.wdata = work.data();
    st.wsize = work.size();
    st.abort_callback = abort_callback;
    st.abort_data = abort_data;
    pool.run(run_nodes, &st);
    return st.aborted.load() ? GGML_STATUS_ABORTED : GGML_STATUS_SUCCESS;
}

} // namespace ggml_cpu
