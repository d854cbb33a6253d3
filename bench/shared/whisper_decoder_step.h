#pragma once
// One one-token Whisper-tiny-shaped decoder step (4 layers, d 384, 1500 encoder frames,
// vocabulary projection), computed on the CPU backend with one thread: the yardstick the
// benchmarks set their overheads against.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

namespace vestral::bench {

constexpr int kLayers = 4, kWidth = 384, kMlp = 1536, kFrames = 1500, kPast = 32, kVocab = 51865;

// The weights and graph of one decoder step, computed on the CPU backend with one thread.
class DecoderStep {
public:
    DecoderStep() {
        backend_ = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend_, 1);
        ggml_init_params params{ggml_tensor_overhead() * 512 + ggml_graph_overhead(), nullptr, true};
        ctx_ = ggml_init(params);
        ggml_tensor* x = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, kWidth);
        ggml_tensor* h = x;
        auto matrix = [&](int in, int out) { return ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, in, out); };
        auto attend = [&](ggml_tensor* input, int length) {
            ggml_tensor* q = ggml_mul_mat(ctx_, matrix(kWidth, kWidth), ggml_norm(ctx_, input, 1e-5f));
            ggml_tensor* p = ggml_soft_max(ctx_, ggml_mul_mat(ctx_, matrix(kWidth, length), q));
            ggml_tensor* a = ggml_mul_mat(ctx_, matrix(length, kWidth), p);
            return ggml_add(ctx_, input, ggml_mul_mat(ctx_, matrix(kWidth, kWidth), a));
        };
        for (int layer = 0; layer < kLayers; ++layer) {
            h = attend(h, kPast);
            h = attend(h, kFrames);
            ggml_tensor* m = ggml_gelu(ctx_, ggml_mul_mat(ctx_, matrix(kWidth, kMlp), ggml_norm(ctx_, h, 1e-5f)));
            h = ggml_add(ctx_, h, ggml_mul_mat(ctx_, matrix(kMlp, kWidth), m));
        }
        ggml_tensor* logits = ggml_mul_mat(ctx_, matrix(kWidth, kVocab), ggml_norm(ctx_, h, 1e-5f));
        graph_ = ggml_new_graph(ctx_);
        ggml_build_forward_expand(graph_, logits);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        ggml_backend_buffer_clear(buffer_, 0);
    }
    ~DecoderStep() {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        ggml_backend_free(backend_);
    }
    void run() { ggml_backend_graph_compute(backend_, graph_); }

private:
    ggml_backend_t backend_;
    ggml_context* ctx_;
    ggml_cgraph* graph_;
    ggml_backend_buffer_t buffer_;
};

}  // namespace vestral::bench
