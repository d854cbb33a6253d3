// Internal state of the backend scheduler, shared by its allocation, compute and memory-plan paths.
#pragma once

#include "../alloc/gallocr-impl.h"
#include "../core/ggml-impl.h"
#include "ggml-backend-impl.h"

#include <unordered_map>
#include <vector>

struct sched_split {
    int backend_id;
    int i_start; // nodes [i_start, i_end) of the user graph
    int i_end;
    // Inputs living where this split's backend cannot read them, and their copies on it.
    std::vector<std::pair<struct ggml_tensor *, struct ggml_tensor *>> inputs;
};

struct ggml_backend_sched {
    std::vector<ggml_backend_t> backends;
    std::vector<ggml_backend_buffer_type_t> bufts;
    size_t graph_size = 0;
    ggml_gallocr_t galloc = nullptr;

    std::unordered_map<const struct ggml_tensor *, int> user_assignment;
    std::unordered_map<const struct ggml_tensor *, int> assignment;
    std::vector<sched_split> splits;
    int n_copies = 0;

    struct ggml_context * ctx = nullptr;         // copies and the combined graph
    struct ggml_cgraph * combined = nullptr;     // what the allocator plans: copies as leaves, then nodes
    std::vector<int> node_ids;
    std::vector<int> leaf_ids;
    struct ggml_cgraph * split_graph = nullptr;  // the user graph the splits describe
    struct ggml_cgraph * allocated_graph = nullptr;
    // The allocated graph's plan key when it was allocated, and the plan key of its first split (the others
    // follow it), 0 when not frozen: each allocation may place the graph elsewhere, so it takes fresh keys.
    uint64_t allocated_key = 0;
    uint64_t split_keys = 0;

    // Splits the graph over the backends and builds the combined graph; false when it cannot.
    bool split(struct ggml_cgraph * graph);
    // Points the nodes of every split at their input copies (or back at the originals).
    void swap_inputs(bool to_copies);
    bool plan();
    // Records the graph as placed by the last placement.
    void bind(struct ggml_cgraph * graph);
    // The plan key of split i's view: 0 unless the graph is still frozen as it was when placed.
    uint64_t split_key(size_t i) const;
    enum ggml_status place();
    int backend_index(ggml_backend_t backend) const;
    void clear();
};
