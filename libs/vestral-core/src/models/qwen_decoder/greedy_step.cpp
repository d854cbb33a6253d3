#include "models/qwen_decoder/greedy_step.h"

#include <utility>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "models/qwen_decoder/prompt_splice.h"

namespace vestral::models::qwen_decoder {

QwenGreedyStepDecoder::QwenGreedyStepDecoder(QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding, QwenHostKvCache cache,
                                             std::expected<std::vector<float>, std::string> prompt, QwenGreedyOptions options)
    : decoder_(decoder), embedding_(embedding), cache_(std::move(cache)), prompt_(std::move(prompt)), options_(std::move(options)) {}

decoding::Seq2SeqStepResult QwenGreedyStepDecoder::run_decoder_step(const decoding::Seq2SeqStepInput& input) {
    auto logits = prompt_positions_ == 0 ? prefill() : step(input.generated_tokens);
    if (!logits) return std::unexpected(decoding::Seq2SeqGreedyDecodeError::decoder_step_failed(options_.texts.step_failed + logits.error()));
    return decoding::Seq2SeqStepLogits{std::move(*logits), std::nullopt};
}

std::expected<std::vector<float>, std::string> QwenGreedyStepDecoder::logits_of(std::span<const float> hidden) {
    return transform_error(qwen_decoder_logits(decoder_, hidden), prefixed(options_.texts.logits));
}

std::expected<std::vector<float>, std::string> QwenGreedyStepDecoder::prefill() {
    if (!prompt_) return std::unexpected(prompt_.error());
    const std::uint64_t d = decoder_.geometry.d_model, rows = d == 0 ? 0 : prompt_->size() / d;
    if (rows == 0 && !options_.texts.empty_prompt.empty()) return std::unexpected(options_.texts.empty_prompt);
    const std::uint64_t chunk = options_.chunk_rows == 0 ? rows : options_.chunk_rows;
    auto hidden = prefill_whole_decoder_chunked(decoder_, *prompt_, rows, cache_, chunk, options_.rope_base, options_.canceled);
    if (!hidden) return std::unexpected(prefixed(options_.texts.graph)(hidden.error()));
    prompt_positions_ = rows;
    prompt_ = {};
    return logits_of(*hidden);
}

std::expected<std::vector<float>, std::string> QwenGreedyStepDecoder::step(std::span<const std::uint32_t> generated) {
    const QwenGreedyTexts& t = options_.texts;
    FirstFailure<std::string> run;
    run.refuse_if(generated.empty(), [&] { return t.empty_history; });
    const std::uint64_t position = prompt_positions_ + generated.size() - 1;
    auto row = run.value([&] { return decoding::gather_mapped_token_embeddings(embedding_, generated.last(1)); }, prefixed(t.gather));
    auto out = run.value([&] { return decode_step_whole_decoder_host(decoder_, *row, position, cache_, options_.rope_base); }, prefixed(t.graph));
    run.take([&] {
        return options_.write_kv ? options_.write_kv(cache_, *out, position) : transform_error(append_step_kv(cache_, *out, position, 1), prefixed(t.kv_write));
    });
    if (!run) return std::move(run).failure();
    return logits_of(out->hidden);
}

std::expected<std::vector<float>, std::string> embed_qwen_audio_prompt(const decoding::MappedTokenEmbedding& embedding, std::span<const std::uint32_t> ids,
                                                                       std::uint64_t audio_start, std::uint64_t audio_length, std::span<const float> audio_rows,
                                                                       std::uint64_t d_model, std::string_view gather_prefix, std::string_view splice_prefix) {
    std::vector<std::uint64_t> positions(audio_length);
    for (std::uint64_t i = 0; i < audio_length; ++i) positions[i] = audio_start + i;
    FirstFailure<std::string> run;
    auto rows = run.value([&] { return decoding::gather_mapped_token_embeddings(embedding, ids); }, prefixed(gather_prefix));
    auto spliced = run.value([&] { return splice_prompt_audio_embeddings(ids.size(), positions, d_model, std::move(*rows), audio_rows); },
                             prefixed(splice_prefix));
    return std::move(run).result([&] { return std::move(spliced->rows); });
}

}  // namespace vestral::models::qwen_decoder
