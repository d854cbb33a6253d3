// Runs a graph on the CPU threads: one wait for a node's tasks per computing node (a fused group is one
// node, siblings share one, a one-task node runs on the heels of the run before it), abort polled between
// nodes and inside long kernels.
#pragma once

#include "threadpool.h"
#include "work_pool.h"

#include "ggml-ext.h"
#include "ggml.h"

#include <cstdint>
#include <memory>

namespace ggml_cpu {

struct compute_state;

// True when every node of the graph has a kernel that accepts its operands.
bool graph_supported(const struct ggml_cgraph * graph);

// Bytes of work buffer the graph needs with n_threads threads.
size_t graph_work_size(const struct ggml_cgraph * graph, int n_threads);

// What one backend keeps across computes: the node plans and the states its threads share, one per pool
// slot. Workers may still be leaving a compute after it returned, so this must outlive the pool.
class GraphRunner {
  public:
    GraphRunner();
    ~GraphRunner();

    // The compute's scratch is taken from `work` for the run.
    enum ggml_status compute(ThreadPool & pool, struct ggml_cgraph * graph, WorkPool & work,
                             ggml_abort_callback abort_callback, void * abort_data);

  private:
    std::unique_ptr<compute_state[]> states_;
    // The plan of the last frozen graph, under its key and thread count: a decode step's kept graph is
    // planned once, not per step (planning took a quarter of a small step's host time).
    std::unique_ptr<compute_state> kept_;
    uint64_t kept_key_ = 0;
    int kept_threads_ = 0;
    int last_threads_ = 1; // threads the last compute ran on: the next one likely needs as many
};

} // namespace ggml_cpu
