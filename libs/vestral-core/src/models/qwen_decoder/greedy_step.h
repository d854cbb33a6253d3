#pragma once
// The greedy driver's step over a Qwen-style decoder with its history in a host key-value cache
// (or resident planes): the first call prefills the prompt and returns its last position's logits,
// each later one runs the newest generated token at prompt length + generated − 1. Families differ
// only in their texts, the prefill's chunking and the rope base.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/mapped_token_embedding.h"
#include "decoding/seq2seq_greedy.h"
#include "models/qwen_decoder/resident_prefill.h"
#include "models/qwen_decoder/whole_decoder.h"

namespace vestral::models::qwen_decoder {

// A failure reads its stage's prefix, then its cause.
struct QwenGreedyTexts {
    std::string gather, graph, logits, kv_write;
    std::string empty_prompt;  // a prompt of no rows; empty: the graph's own refusal
    std::string empty_history;
    std::string step_failed;  // before every failure
    std::string splice;       // the resident path's audio rows put into the embedded ids
    std::string position_underflowed;  // the step's cache position overflowing
};

struct QwenGreedyOptions {
    QwenGreedyTexts texts;
    float rope_base = 1000000.0f;
    std::uint64_t chunk_rows = 0;  // prefill rows a graph; 0: the whole prompt in one
    std::function<bool()> canceled;  // asked before every prefill chunk after the first
    // A step's keys and values written at `position`, a failure its whole text; unset: every
    // layer's rows, refused under the kv_write prefix.
    std::function<std::expected<void, std::string>(QwenHostKvCache&, const WholeDecoderStepOutput&, std::uint64_t position)> write_kv;
    bool cancel_is_result = false;  // a failure once `canceled` said yes is the cancelled result
};

class QwenGreedyStepDecoder : public decoding::Seq2SeqGreedyDecoder {
public:
    // `prompt` is the embedded prompt's rows, or why they could not be made: the first step's failure.
    QwenGreedyStepDecoder(QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding, QwenHostKvCache cache,
                          std::expected<std::vector<float>, std::string> prompt, QwenGreedyOptions options);
    // The resident path: the ids into the resident planes by the device embedding, else their rows into
    // them, else through the host cache; the steps on the reusable graph, or the host history in host mode.
    QwenGreedyStepDecoder(QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding, QwenHostKvCache cache,
                          QwenTokenPrompt prompt, QwenGreedyOptions options);
    decoding::Seq2SeqStepResult run_decoder_step(const decoding::Seq2SeqStepInput& input) override;

private:
    std::expected<std::vector<float>, std::string> prefill();
    std::expected<std::optional<std::vector<float>>, std::string> prefill_ids(const std::function<bool()>& canceled);
    std::expected<std::optional<std::vector<float>>, std::string> prefill_rows(const std::function<bool()>& canceled);
    std::uint64_t span() const { return cache_.empty() ? 0 : cache_.front().max_positions; }
    std::expected<std::vector<float>, std::string> step(std::span<const std::uint32_t> generated);
    std::expected<std::vector<float>, std::string> logits_of(std::span<const float> hidden);

    QwenDecoderRuntime& decoder_;
    const decoding::MappedTokenEmbedding& embedding_;
    QwenHostKvCache cache_;
    std::expected<std::vector<float>, std::string> prompt_;  // freed by the prefill
    std::optional<QwenTokenPrompt> ids_;                      // the resident path's, until embedded or prefilled
    QwenGreedyOptions options_;
    bool resident_ = false;
    bool canceled_ = false;
    std::uint64_t prompt_positions_ = 0;  // none until the prefill succeeds
};

// The token rows of `ids` with `audio_rows` over the `audio_length` positions from `audio_start`;
// a failure reads the gather or the splice prefix.
std::expected<std::vector<float>, std::string> embed_qwen_audio_prompt(const decoding::MappedTokenEmbedding& embedding, std::span<const std::uint32_t> ids,
                                                                       std::uint64_t audio_start, std::uint64_t audio_length, std::span<const float> audio_rows,
                                                                       std::uint64_t d_model, std::string_view gather_prefix, std::string_view splice_prefix);
// The same with the audio rows over `positions`, increasing.
std::expected<std::vector<float>, std::string> embed_qwen_audio_prompt(const decoding::MappedTokenEmbedding& embedding, std::span<const std::uint32_t> ids,
                                                                       std::span<const std::uint64_t> positions, std::span<const float> audio_rows,
                                                                       std::uint64_t d_model, std::string_view gather_prefix, std::string_view splice_prefix);

}  // namespace vestral::models::qwen_decoder
