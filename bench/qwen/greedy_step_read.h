#pragma once
// A Qwen-style decoder step's share of the read pass for the families that share the decoder
// (Qwen3-ASR, MiMo-ASR, MOSS, FunASR-Nano): the bytes a step reads, from the runtime's own
// geometry, and a family's greedy decoder fed step by step beside the read pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "decoding/seq2seq_greedy.h"
#include "ggml_runtime/checked_ops/loaded_weights.h"
#include "models/qwen_decoder/decoder_runtime.h"
#include "shared/step_beside_read.h"

namespace bench {

// The layer matrices in their stored type, the logits head's matrix (the graph's in its stored
// type, else the host's f32 rows) and every layer's keys and values of the `history` positions
// before the step, in the planes the step reads: the graph's resident planes in resident mode,
// else the host cache it uploads (counted once; the copy into the graph's inputs is the step's
// own cost).
inline double qwen_step_read_bytes(const vestral::models::qwen_decoder::QwenDecoderRuntime& rt, std::uint64_t history) {
    using namespace vestral::models::qwen_decoder;
    const QwenLogitsHead& head = rt.logits_head.graph_output == nullptr && rt.shared_logits_head ? *rt.shared_logits_head : rt.logits_head;
    const double head_bytes = head.graph_output != nullptr ? double(ggml_nbytes(head.graph_output)) : double(head.output.size() * sizeof(float));
    const KvElementType kv_type = qwen_resident_mode(rt) ? rt.resident_kv_element_type : rt.host_kv_element_type;
    const auto plane = vestral::ggml_runtime::quantized_tensor_bytes(kv_type, rt.geometry.head_dim, history, rt.geometry.n_kv_heads);
    if (!plane) {
        std::fprintf(stderr, "key-value plane size: %s\n", plane.error().c_str());
        std::exit(1);
    }
    return double(rt.layer_weight_bytes) + head_bytes + 2.0 * double(rt.geometry.n_layers) * double(*plane);
}

// A family's greedy decoder fed as the greedy driver feeds it: the prompt's ids, then each step's
// top id (the first step prefills).
class GreedySteps {
public:
    GreedySteps(vestral::decoding::Seq2SeqGreedyDecoder& decoder, std::vector<std::uint32_t> prompt) : decoder_(decoder), prompt_(std::move(prompt)) {}

    void step() {
        auto logits = decoder_.run_decoder_step({prompt_, generated_, generated_.size()});
        if (!logits) {
            std::fprintf(stderr, "decoder step failed: %s\n", logits.error().to_string().c_str());
            std::exit(1);
        }
        const std::vector<float>& v = logits->logits;
        generated_.push_back(static_cast<std::uint32_t>(std::max_element(v.begin(), v.end()) - v.begin()));
    }

    // The cached positions the next step after the prefill reads.
    std::uint64_t history() const { return prompt_.size() + generated_.size() - 1; }

private:
    vestral::decoding::Seq2SeqGreedyDecoder& decoder_;
    std::vector<std::uint32_t> prompt_, generated_;
};

// The prefill, then one step per benchmark iteration with a read pass on `threads` before each:
// step_read_share over the bytes `rt` reads at the steps' mean position.
inline void report_greedy_step_read_share(benchmark::State& state, int threads, const vestral::models::qwen_decoder::QwenDecoderRuntime& rt,
                                          GreedySteps& steps) {
    steps.step();
    double bytes = 0;
    std::uint64_t count = 0;
    const StepBesideRead t = time_step_beside_read(state, threads, [&] {
        bytes += qwen_step_read_bytes(rt, steps.history());
        ++count;
        steps.step();
    });
    if (count > 0) report_step_read_share(state, bytes / double(count), t);
}

}  // namespace bench
