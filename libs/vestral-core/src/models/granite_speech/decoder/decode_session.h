#pragma once
// The Granite decoder's incremental-decoding state and the step adaptor the shared greedy loop
// drives: the first step prefills the prompt (text embeddings with the projector's audio rows in
// place of the audio placeholders), every later step feeds back the last token. The keys and
// values live either in a resident arena on the runner's backend (device path: seed prefill, then
// one reusable graph) or in an admitted host cache (host path: host prefill, then host steps).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoding/mapped_token_embedding.h"
#include "decoding/seq2seq_greedy.h"
#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "host_memory/host_state_admission.h"
#include "models/granite_speech/decoder/decoder_layer.h"
#include "models/granite_speech/decoder/host_kv_cache.h"
#include "nn/one_token_step.h"
#include "nn/resident_kv.h"

namespace vestral::models::granite_speech {

// Logits of the next token, or only its id when the device picked it; with the compute's evidence.
struct GraniteStepOutput {
    std::vector<float> logits;
    std::optional<std::uint32_t> top1;
    std::optional<ggml_runtime::GraphLifecycleEvidence> evidence;
};

using GraniteHostKvOwner = host_memory::AdmittedHostState<GraniteHostKvCache>;

struct GraniteDecodeSession {
    GraniteDecoderConfig config;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<nn::ResidentKvCache> resident;  // [head_dim, capacity, kv_heads] f32 planes per layer
    std::optional<ggml_runtime::GgmlGraphRunner> runner;  // goes before the arena and the weights
    GraniteDecoderHandles handles;
    ggml_tensor* token_embedding = nullptr;  // [hidden, vocab]; always bound for device decoding
    std::uint64_t vocab_size = 0;
    bool device_argmax = false;
    bool device_decode = false;
    std::uint64_t position = 0;
    std::uint64_t logical_span = 0;
    bool prefilled = false;
    std::uint64_t resident_capacity = 0;
    std::optional<GraniteHostKvOwner> host_kv;
    std::optional<ggml_runtime::GraphLifecycleEvidence> last_evidence;
    // The one-token decode graph on the arena, built once per arena; goes first.
    std::optional<nn::OneTokenStep> reuse;
    // How often the arena and the reusable graph were built.
    std::uint64_t resident_builds = 0, reuse_builds = 0;
};

// After every request: releases the host cache, back to position 0, not prefilled, no evidence.
// The arena and the reusable graph stay for the next request.
void reset_granite_decode_session(GraniteDecodeSession& session);

// One request's adaptor for the greedy loop; the session must outlive it.
class GraniteAudioDecoderStep final : public decoding::Seq2SeqGreedyDecoder {
public:
    GraniteAudioDecoderStep(GraniteDecodeSession& session, const decoding::MappedTokenEmbedding& host_embedding, std::vector<std::int32_t> prompt_ids,
                            std::vector<float> audio_rows, std::uint64_t logical_span, std::uint64_t resident_capacity);
    decoding::Seq2SeqStepResult run_decoder_step(const decoding::Seq2SeqStepInput& input) override;
    std::optional<ggml_runtime::GraphLifecycleEvidence> take_step_correctness_record() override;

    // The step's output or its message text.
    std::expected<GraniteStepOutput, std::string> step(std::span<const std::uint32_t> prompt, std::span<const std::uint32_t> generated,
                                                       std::size_t step_index);

private:
    std::expected<GraniteStepOutput, GraniteDecoderError> device_prefill();
    std::expected<GraniteStepOutput, std::string> host_prefill(std::size_t step_index);
    std::expected<GraniteStepOutput, std::string> decode(std::span<const std::uint32_t> generated, std::size_t step_index);

    GraniteDecodeSession& session_;
    const decoding::MappedTokenEmbedding& host_embedding_;
    std::vector<std::int32_t> prompt_ids_;
    std::vector<float> audio_rows_;
    std::uint64_t logical_span_;
    std::uint64_t resident_capacity_;
    bool prefilled_ = false;
};

}  // namespace vestral::models::granite_speech
