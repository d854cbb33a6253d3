// A one-token decoder step built from raw ops, and a graph of as many trivial nodes.
#include "cases.h"

#include "ggml-alloc.h"

#include <utility>
#include <vector>

namespace bench {

namespace {

constexpr int64_t D = 512, HEADS = 8, HEAD_D = 64, LAYERS = 6, FF = 2048, SELF = 64, CROSS = 1500, VOCAB = 51865;

// Sizes both the context's tensor records and the graph; the step creates about 59 tensors a
// layer, some 360 in all, so more layers or ops draw on this margin.
constexpr size_t MAX_NODES = 1024;

struct Step {
    Built & b;
    enum ggml_type wt;
    uint32_t seed = 1;
    std::vector<std::pair<ggml_tensor *, uint32_t>> inputs; // filled once the buffer is there

    ggml_tensor * tensor(enum ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1) {
        ggml_tensor * t = ggml_new_tensor_3d(b.ctx.get(), type, ne0, ne1, ne2);
        inputs.emplace_back(t, seed++);
        // Single-row f32 tensors (biases, norm scales) are left out of the count as negligible.
        // With f16 weights the vocabulary matrix alone adds 512 * 51865 * 2, about 53 MB.
        if (type != GGML_TYPE_F32 || ne1 > 1) {
            b.bytes += (double)ggml_nbytes(t);
        }
        return t;
    }

    ggml_tensor * linear(ggml_tensor * x, int64_t in, int64_t out) {
        return ggml_add(b.ctx.get(), ggml_mul_mat(b.ctx.get(), tensor(wt, in, out), x),
                        tensor(GGML_TYPE_F32, out, 1));
    }

    ggml_tensor * layer_norm(ggml_tensor * x) {
        ggml_context * ctx = b.ctx.get();
        return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), tensor(GGML_TYPE_F32, D, 1)),
                        tensor(GGML_TYPE_F32, D, 1));
    }

    // Attention of the token's query over `keys` cached positions (f16 caches).
    ggml_tensor * attention(ggml_tensor * x, int64_t keys) {
        ggml_context * ctx = b.ctx.get();
        // Splits the 512 values into one query of 64 for each of 8 heads, matching the caches'
        // layout of head size, positions, heads.
        ggml_tensor * q = ggml_reshape_3d(ctx, linear(x, D, D), HEAD_D, 1, HEADS);
        ggml_tensor * k = tensor(GGML_TYPE_F16, HEAD_D, keys, HEADS);
        ggml_tensor * v = tensor(GGML_TYPE_F16, HEAD_D, keys, HEADS);
        // The scale is 1/sqrt(64) = 0.125, and with no mask the query attends to every cached
        // position.
        ggml_tensor * a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
        return linear(ggml_reshape_2d(ctx, a, D, 1), D, D);
    }
};

} // namespace

Built decoder_step(enum ggml_type wt) {
    Built b;
    // With no_alloc true the context holds records only, so no tensor has data to fill until the
    // buffer is allocated below.
    b.ctx.reset(ggml_init({MAX_NODES * ggml_tensor_overhead() + ggml_graph_overhead_custom(MAX_NODES, false), nullptr,
                           true}));
    ggml_context * ctx = b.ctx.get();
    b.graph = ggml_new_graph_custom(ctx, MAX_NODES, false);
    Step s{b, wt};
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 1);
    s.inputs.emplace_back(x, 99);
    for (int64_t l = 0; l < LAYERS; ++l) {
        ggml_tensor * h = s.layer_norm(x);
        // The token's own key and value go to the cache in a real step: computed here for their weights.
        ggml_build_forward_expand(b.graph, ggml_mul_mat(ctx, s.tensor(wt, D, D), h));
        // Nothing later consumes this result or the one above, so each is expanded into the graph
        // by itself; expanding the logits alone would not reach them.
        ggml_build_forward_expand(b.graph, s.linear(h, D, D));
        x = ggml_add(ctx, x, s.attention(h, SELF));
        x = ggml_add(ctx, x, s.attention(s.layer_norm(x), CROSS));
        ggml_tensor * f = ggml_gelu(ctx, s.linear(s.layer_norm(x), D, FF));
        x = ggml_add(ctx, x, s.linear(f, FF, D));
    }
    ggml_tensor * logits = ggml_mul_mat(ctx, s.tensor(wt, D, VOCAB), s.layer_norm(x));
    ggml_build_forward_expand(b.graph, logits);
    // Runs after the last tensor is created, since it places those the context holds at that
    // moment, and before fill(), which writes through their data pointers.
    b.buffer.reset(ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type()));
    for (const auto & [t, seed] : s.inputs) {
        fill(t, seed);
    }
    return b;
}

Built dispatch_only(int nodes) {
    Built b = context(0);
    ggml_context * ctx = b.ctx.get();
    b.graph = ggml_new_graph_custom(ctx, (size_t)nodes + 16, false);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    fill(x, 1);
    for (int i = 0; i < nodes; ++i) {
        // Each node takes the previous one as its source, so expanding the last pulls in the whole
        // chain, and scaling by 1 leaves the value unchanged.
        x = ggml_scale(ctx, x, 1.0f);
    }
    ggml_build_forward_expand(b.graph, x);
    return b;
}

} // namespace bench
