// Internal state of the graph allocator, shared with the scheduler's memory plans.
#pragma once

#include "../backend/ggml-backend-impl.h"
#include "../core/ggml-impl.h"
#include "ggml-alloc.h"

#include <vector>

struct free_block {
    size_t offset;
    size_t size;
};

// Offsets inside one buffer, best fit; max_size is the high-water mark of the plan.
struct dyn_alloc {
    size_t alignment = 1;
    std::vector<free_block> free_blocks;
    size_t max_size = 0;
    size_t largest = 0; // largest single tensor placed

    void reset();
    bool alloc(size_t size, size_t * offset);
    void release(size_t offset, size_t size);
};

struct ggml_gallocr {
    struct node_state {
        int n_children = 0;
        int n_views = 0;
        int buffer_id = -1;
        int leaf_buffer_id = -1;
        size_t offset = 0;
        size_t size = 0;
        bool allocated = false;
        bool placed = false;
    };

    std::vector<ggml_backend_buffer_type_t> bufts;
    std::vector<ggml_backend_buffer_t> buffers;
    std::vector<ggml_backend_buffer_t> retired; // buffers released by growth; tensors may still name them
    std::vector<dyn_alloc> allocs;
    std::vector<size_t> planned_sizes;
    std::vector<size_t> planned_largest;
    struct ggml_hash_set hash {};
    std::vector<node_state> states;
    std::vector<int> saved_node_ids;
    std::vector<int> saved_leaf_ids;
    int saved_n_nodes = -1;
    int saved_n_leafs = -1;
    bool measured = false;
    bool committed = false;

    node_state * state_of(const struct ggml_tensor * t);
    bool is_own_buffer(ggml_backend_buffer_t buffer) const;
    bool is_preallocated(const struct ggml_tensor * t) const;
    bool allocate_node(struct ggml_tensor * node, int buffer_id);
    void free_node(struct ggml_tensor * node);
    bool plan(struct ggml_cgraph * graph, const int * node_ids, const int * leaf_ids);
    bool plan_with_saved_ids(struct ggml_cgraph * graph);
    void remember_ids(const struct ggml_cgraph * graph, const int * node_ids, const int * leaf_ids);
    bool fits() const;
    bool grow_buffers(uint32_t * flags);
    enum ggml_status place_tensor(struct ggml_tensor * t);
    enum ggml_status place(struct ggml_cgraph * graph);
};
