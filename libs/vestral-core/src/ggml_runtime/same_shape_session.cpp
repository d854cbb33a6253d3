/*
 * Lets successive steps of one shape share a persistent graph session held in the caller's slot,
 * replacing it when the key differs or a poisoned state makes it unusable. The returned pointer
 * refers into the slot, so it is valid only until the slot's session is replaced or destroyed.
 */
#include "ggml_runtime/same_shape_session.h"

namespace vestral::ggml_runtime {

std::expected<SameShapeSession, GgmlCpuGraphError> reuse_same_shape_session(GgmlGraphRunner& runner, SameShapeSlot& slot,
                                                                            const ShapeKey& key) {
    if (slot.key == key && slot.session) {
        const RunnerGraph& graph = slot.session->graph();
        if (!graph.poisoned && !graph.scheduler_poisoned()) return SameShapeSession{true, &*slot.session};
    }
    // The old session goes before the new one opens, so the two never coexist.
    slot.session.reset();
    slot.key.reset();
    const uint64_t nodes = runner.node_capacity;
    if (nodes == 0) return std::unexpected(graph_error::simple(GraphErrorKind::NodeCapacityNotPositive));
    auto opened = open_persistent_graph_context(runner, graph_context_bytes(nodes), nodes, false);
    if (!opened) return std::unexpected(opened.error());
    slot.session.emplace(std::move(*opened));
    // Stored only after the session exists, so a failed opening leaves no key behind.
    slot.key = key;
    return SameShapeSession{false, &*slot.session};
}

}  // namespace vestral::ggml_runtime
