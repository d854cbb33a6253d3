#pragma once
// The head of a request whose family names its placement itself: the pack, where and how its
// decoder runs, its greedy schedule and cancel token, and its decoder state.
#include <string>

#include "decoding/seq2seq_greedy.h"
#include "ggml_runtime/graph_error.h"
#include "ggml_runtime/job_cancel.h"
#include "serve_batch/decoder_state.h"

namespace vestral::serve_batch {

struct Seq2SeqRequestHead {
    std::string runtime_identity;  // the pack's content key
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu;
    bool gpu_class = false;
    bool use_scheduler = false;
    decoding::Seq2SeqGreedyRequest greedy;
    ggml_runtime::JobCancelToken control;
    Seq2SeqDecoderState state;
};

// Two requests of these heads may share a batch: one pack on one placement of one class, one
// scheduler choice, one prompt, end token and vocabulary, one decoder state.
inline bool seq2seq_heads_batch_together(const Seq2SeqRequestHead& a, const Seq2SeqRequestHead& b) {
    return a.runtime_identity == b.runtime_identity && a.placement == b.placement && a.gpu_class == b.gpu_class &&
           a.use_scheduler == b.use_scheduler && a.greedy.prompt_tokens == b.greedy.prompt_tokens && a.greedy.eot_token_id == b.greedy.eot_token_id &&
           a.greedy.vocab_size == b.greedy.vocab_size && a.state == b.state;
}

}  // namespace vestral::serve_batch
