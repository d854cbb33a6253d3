#include "models/funasr_nano/decoder/greedy_decode.h"

#include <fmt/format.h>

#include <utility>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "decoding/seq2seq_greedy_driver.h"
#include "models/qwen_decoder/prompt_splice.h"
#include "models/qwen_decoder/whole_decoder.h"

namespace vestral::models::funasr_nano {

using decoding::Seq2SeqGreedyDecodeError;

namespace {

constexpr std::string_view kGatherFailed = "funasr-nano decoder token-embedding gather failed: ";
constexpr std::string_view kGraphFailed = "funasr-nano decoder graph failed: ";
constexpr std::string_view kLogitsFailed = "funasr-nano decoder logits head failed: ";

// The policy adds no tokens of its own to this family's prompt.
class FunasrNanoPolicyTokenizer final : public decoding::DecodePolicyTokenizer {};

}  // namespace

FunasrNanoStepDecoder::FunasrNanoStepDecoder(qwen_decoder::QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding,
                                             qwen_decoder::QwenHostKvCache cache, FunasrNanoDecodeJob job)
    : decoder_(decoder), embedding_(embedding), cache_(std::move(cache)), pending_(std::move(job)) {}

std::expected<std::vector<float>, std::string> FunasrNanoStepDecoder::prefill() {
    FunasrNanoDecodeJob job = std::move(*pending_);
    pending_.reset();
    const std::uint64_t p = job.prompt.ids.size(), d = decoder_.geometry.d_model;
    std::uint64_t end = 0;
    FirstFailure<std::string> run;
    run.refuse_if(__builtin_add_overflow(job.prompt.audio_start, job.prompt.audio_length, &end), [] { return std::string("audio pad position overflowed"); });
    std::vector<std::uint64_t> positions(run ? job.prompt.audio_length : 0);
    for (std::uint64_t i = 0; i < positions.size(); ++i) positions[i] = job.prompt.audio_start + i;
    base_ = p;
    auto rows = run.value([&] { return decoding::gather_mapped_token_embeddings(embedding_, job.prompt.ids); }, prefixed(kGatherFailed));
    auto spliced = run.value([&] { return qwen_decoder::splice_prompt_audio_embeddings(p, positions, d, std::move(*rows), job.audio_rows); },
                             prefixed("funasr-nano decoder prompt embedding failed: "));
    auto hidden = run.value([&] { return qwen_decoder::prefill_whole_decoder_chunked(decoder_, spliced->rows, p, cache_, p, kFunasrNanoRopeBase, [] { return false; }); },
                            prefixed(kGraphFailed));
    run.refuse_if(hidden && hidden->size() != d, [] { return std::string("funasr-nano decoder prefill produced no final hidden state"); });
    if (!run) return std::move(run).failure();
    return transform_error(qwen_decoder::qwen_decoder_logits(decoder_, *hidden), prefixed(kLogitsFailed));
}

std::expected<std::vector<float>, std::string> FunasrNanoStepDecoder::step(std::span<const std::uint32_t> generated) {
    std::uint64_t position = 0;
    FirstFailure<std::string> run;
    run.refuse_if(generated.empty(), [] { return std::string("funasr-nano generated token history is unexpectedly empty"); });
    run.refuse_if(__builtin_add_overflow(base_, generated.size() - 1, &position), [] { return std::string("funasr-nano decode cache position underflowed"); });
    auto row = run.value([&] { return decoding::gather_mapped_token_embeddings(embedding_, generated.last(1)); }, prefixed(kGatherFailed));
    auto out = run.value([&] { return qwen_decoder::decode_step_whole_decoder_host(decoder_, *row, position, cache_, kFunasrNanoRopeBase); },
                         prefixed(kGraphFailed));
    run.take([&] { return qwen_decoder::append_step_kv(cache_, *out, position, 1); }, prefixed("funasr-nano decoder KV cache write failed: "));
    if (!run) return std::move(run).failure();
    return transform_error(qwen_decoder::qwen_decoder_logits(decoder_, out->hidden), prefixed(kLogitsFailed));
}

decoding::Seq2SeqStepResult FunasrNanoStepDecoder::run_decoder_step(const decoding::Seq2SeqStepInput& input) {
    auto logits = pending_ ? prefill() : step(input.generated_tokens);
    if (!logits) return std::unexpected(Seq2SeqGreedyDecodeError::decoder_step_failed(std::move(logits.error())));
    return decoding::Seq2SeqStepLogits{std::move(*logits), std::nullopt};
}

std::expected<decoding::Seq2SeqGreedyOutput, FunasrNanoExecutorError> decode_funasr_nano_request(qwen_decoder::QwenDecoderRuntime& decoder,
                                                                                    const decoding::MappedTokenEmbedding& embedding,
                                                                                    const FunasrNanoPackTokenizer& tokenizer, FunasrNanoDecodeJob job,
                                                                                    const ggml_runtime::JobCancelToken& control) {
    const qwen_decoder::QwenDecoderContractGeometry& g = decoder.geometry;
    auto cache = qwen_decoder::allocate_qwen_host_kv_cache("funasr-nano.decoder.self-kv.host", g.n_layers, job.planned_positions, g.n_kv_heads,
                                                           g.head_dim, decoder.host_kv_element_type, false);
    if (!cache) return std::unexpected(FunasrNanoExecutorError{FunasrNanoExecutorError::Kind::Decoder, std::move(cache.error())});
    const decoding::Seq2SeqDecodeOptions options{job.prompt.ids, g.vocab_size, kFunasrNanoGenerationBudget, tokenizer.chatml_im_end_token_id};
    FunasrNanoStepDecoder step(decoder, embedding, std::move(cache->cache), std::move(job));
    const std::uint32_t specials[] = {tokenizer.chatml_im_start_token_id, tokenizer.chatml_im_end_token_id, tokenizer.endoftext_token_id};
    const decoding::Seq2SeqTextDecoder text = [&](std::span<const std::uint32_t> ids) {
        return transform_error(decoding::decode_bpe_token_ids(tokenizer.tokenizer, specials, ids),
                               [](const auto& e) { return Seq2SeqGreedyDecodeError::tokenizer_decode_failed(e.to_string()); });
    };
    auto decoded = decoding::run_seq2seq_greedy_decode(kFunasrNanoDecodePolicy, options, FunasrNanoPolicyTokenizer(), std::nullopt, step, text, control);
    if (!decoded) return std::unexpected(FunasrNanoExecutorError{FunasrNanoExecutorError::Kind::GreedyDecode, decoded.error().to_string()});
    return std::move(*decoded);
}

}  // namespace vestral::models::funasr_nano
