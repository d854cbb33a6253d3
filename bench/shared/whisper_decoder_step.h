#pragma once
// One one-token Whisper-tiny-shaped decoder step (decoder_graph.h) computed on the CPU backend with
// one thread: the yardstick the benchmarks set their overheads against.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include "shared/decoder_graph.h"

namespace vestral::bench {

class DecoderStep {
public:
    DecoderStep() {
        backend_ = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend_, 1);
        ggml_init_params params{ggml_tensor_overhead() * 512 + ggml_graph_overhead(), nullptr, true};
        ctx_ = ggml_init(params);
        ggml_tensor* x = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, kStepWidth);
        ggml_tensor* logits = decoder_step_graph(ctx_, decoder_step_weights(ctx_), x);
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
