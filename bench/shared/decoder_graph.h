#pragma once
// One one-token Whisper-tiny-shaped decoder step (4 layers, d 384, 32 past tokens, 1500 encoder
// frames, vocabulary projection) as ggml ops over a set of f16 weight matrices.
#include <ggml.h>

#include <vector>

namespace vestral::bench {

inline constexpr int kStepLayers = 4, kStepWidth = 384, kStepMlp = 1536, kStepFrames = 1500, kStepPast = 32, kStepVocab = 51865;

// The weight matrices in the order the step uses them.
inline std::vector<ggml_tensor*> decoder_step_weights(ggml_context* ctx) {
    std::vector<ggml_tensor*> w;
    auto matrix = [&](int in, int out) { w.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, in, out)); };
    for (int layer = 0; layer < kStepLayers; ++layer) {
        for (int length : {kStepPast, kStepFrames}) {
            matrix(kStepWidth, kStepWidth);
            matrix(kStepWidth, length);
            matrix(length, kStepWidth);
            matrix(kStepWidth, kStepWidth);
        }
        matrix(kStepWidth, kStepMlp);
        matrix(kStepMlp, kStepWidth);
    }
    matrix(kStepWidth, kStepVocab);
    return w;
}

// The step's ops on the input `x` [d]; returns the logits.
inline ggml_tensor* decoder_step_graph(ggml_context* ctx, const std::vector<ggml_tensor*>& w, ggml_tensor* x) {
    size_t next = 0;
    auto attend = [&](ggml_tensor* input) {
        ggml_tensor* q = ggml_mul_mat(ctx, w[next++], ggml_norm(ctx, input, 1e-5f));
        ggml_tensor* p = ggml_soft_max(ctx, ggml_mul_mat(ctx, w[next++], q));
        ggml_tensor* a = ggml_mul_mat(ctx, w[next++], p);
        return ggml_add(ctx, input, ggml_mul_mat(ctx, w[next++], a));
    };
    ggml_tensor* h = x;
    for (int layer = 0; layer < kStepLayers; ++layer) {
        h = attend(h);
        h = attend(h);
        ggml_tensor* m = ggml_gelu(ctx, ggml_mul_mat(ctx, w[next++], ggml_norm(ctx, h, 1e-5f)));
        h = ggml_add(ctx, h, ggml_mul_mat(ctx, w[next++], m));
    }
    return ggml_mul_mat(ctx, w[next++], ggml_norm(ctx, h, 1e-5f));
}

}  // namespace vestral::bench
