/*
 * Builds 1-D max-pooling and LSTM nodes after checking their operands, so a wrong type, layout or
 * size comes back as an error value before the ggml call. Both functions run the entry checks,
 * then their own, and pass the new node to graph_result under the operation's name.
 */
#include "ggml_runtime/checked_ops/sequence.h"

#include <limits>

namespace vestral::ggml_runtime {

namespace {

// Both window sizes are narrowed to int at the ggml call; a larger uint64_t would change value
// there.
constexpr uint64_t kMaxPoolWindow = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

}  // namespace

CheckedTensor checked_max_pool_1d(RunnerGraph& graph, ggml_tensor* input, uint64_t kernel, uint64_t stride) {
    if (auto c = entry_checks(graph, "ggml_max_pool_1d", {input}); !c) return std::unexpected(c.error());
    if (input->type != GGML_TYPE_F32) return refuse("ggml_max_pool_1d input must be f32");
    if (kernel == 0 || stride == 0 || kernel > kMaxPoolWindow || stride > kMaxPoolWindow) {
        return refuse("ggml_max_pool_1d kernel and stride must be positive ggml ints");
    }
    // Equality passes: a row of 8 with kernel 8 holds one full window, with kernel 9 none.
    if (kernel > static_cast<uint64_t>(input->ne[0])) return refuse("ggml_max_pool_1d kernel must be <= input.ne0");
    return graph_result(graph, ggml_max_pool_1d(graph.context, input, static_cast<int>(kernel), static_cast<int>(stride)),
                        "ggml_max_pool_1d");
}

CheckedTensor checked_lstm_seq(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* w, ggml_tensor* r, ggml_tensor* b) {
    if (auto c = entry_checks(graph, "ggml_lstm_seq", {x, w, r, b}); !c) return std::unexpected(c.error());
    const std::pair<ggml_tensor*, const char*> operands[] = {{x, "ggml_lstm_seq x"}, {w, "ggml_lstm_seq w"}, {r, "ggml_lstm_seq r"},
                                                             {b, "ggml_lstm_seq b"}};
    for (const auto& [tensor, label] : operands) {
        if (auto c = require_operand_type(tensor->type, GGML_TYPE_F32, label); !c) return std::unexpected(c.error());
        if (auto c = require_contiguous_operand(tensor, label); !c) return std::unexpected(c.error());
    }
    // H and D come from r, and w and b are held to them: H = 256, I = 80, D = 2 needs w [80, 1024,
    // 2] and b [1024, 2].
    const int64_t hidden = r->ne[0], directions = r->ne[2];
    if (directions != 1 && directions != 2) return refuse("ggml_lstm_seq weights must hold one or two directions");
    if (w->ne[0] != x->ne[0] || w->ne[1] != 4 * hidden || w->ne[2] != directions || r->ne[1] != 4 * hidden ||
        b->ne[0] != 4 * hidden || b->ne[1] != directions) {
        return refuse("ggml_lstm_seq weights must be [I, 4H, D], [H, 4H, D] and [4H, D]");
    }
    // ggml sets unused extents to 1, so a 3-D x passes.
    if (x->ne[3] != 1) return refuse("ggml_lstm_seq x must be [I, T, B]");
    return graph_result(graph, ggml_lstm_seq(graph.context, x, w, r, b), "ggml_lstm_seq");
}

}  // namespace vestral::ggml_runtime
