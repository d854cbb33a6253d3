// Runs a graph on the CPU threads: one wait for a node's tasks per computing node (a fused group is one
// node), abort polled between nodes and inside long kernels.
#pragma once

#include "threadpool.h"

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

// The kernels' scratch, kept across computes. It grows without keeping or clearing what it held: zeroing
// it touched every fresh page on the calling thread before any kernel ran (10 ms of the first eight-thread
// pass of a 1,500-frame encoder), where now the tasks that use them touch them. A large one asks for huge
// pages, so a fresh buffer costs a few faults, not one per 4 KB.
class WorkBuffer {
  public:
    uint8_t * data() const { return data_.get(); }
    size_t size() const { return size_; }
    // At least n bytes; false when out of memory (the buffer is then empty).
    bool reserve(size_t n);
    void release();

  private:
    struct Free {
        void operator()(uint8_t * p) const;
    };
    std::unique_ptr<uint8_t[], Free> data_;
    size_t size_ = 0;
};

// What one backend keeps across computes: the node plans and the states its threads share, one per pool
// slot. Workers may still be leaving a compute after it returned, so this must outlive the pool.
class GraphRunner {
  public:
    GraphRunner();
    ~GraphRunner();

    enum ggml_status compute(ThreadPool & pool, struct ggml_cgraph * graph, WorkBuffer & work,
                             ggml_abort_callback abort_callback, void * abort_data);

  private:
    std::unique_ptr<compute_state[]> states_;
};

} // namespace ggml_cpu
