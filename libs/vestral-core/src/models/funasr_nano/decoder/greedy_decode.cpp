/*
 * Runs one greedy decode of an audio prompt on the shared Qwen decoder and quotes the host memory
 * its logits head and embedding retain. A request first allocates a key-value cache, then builds a
 * step decoder that owns the cache and starts from the embedded prompt, and finally lets the
 * generic greedy driver call that step decoder and a text callback. Cache and driver failures are
 * returned under different error kinds.
 */
#include "models/funasr_nano/decoder/greedy_decode.h"

#include <utility>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "decoding/seq2seq_greedy_driver.h"
#include "host_memory/host_state_quote.h"
#include "models/qwen_decoder/output_weights.h"

namespace vestral::models::funasr_nano {

using decoding::Seq2SeqGreedyDecodeError;

namespace {

// These end in a colon and a space because they are prefixes for an underlying error. The gather
// prefix serves both the prompt embedding and the later steps.
constexpr std::string_view kGatherFailed = "funasr-nano decoder token-embedding gather failed: ";
constexpr std::string_view kGraphFailed = "funasr-nano decoder graph failed: ";
constexpr std::string_view kLogitsFailed = "funasr-nano decoder logits head failed: ";

// The policy adds no tokens of its own to this family's prompt.
class FunasrNanoPolicyTokenizer final : public decoding::DecodePolicyTokenizer {};

}  // namespace

// All the work happens in the base initializer: the prompt ids are embedded together with
// audio_rows, using the audio start and length from the job and the decoder's d_model. The
// messages are matched by position, so the empty entries must stay to keep the later ones in their
// slots.
FunasrNanoStepDecoder::FunasrNanoStepDecoder(qwen_decoder::QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding,
                                             qwen_decoder::QwenHostKvCache cache, const FunasrNanoDecodeJob& job)
    : QwenGreedyStepDecoder(decoder, embedding, std::move(cache),
                            qwen_decoder::embed_qwen_audio_prompt(embedding, job.prompt.ids, job.prompt.audio_start, job.prompt.audio_length,
                                                                  job.audio_rows, decoder.geometry.d_model, kGatherFailed,
                                                                  "funasr-nano decoder prompt embedding failed: "),
                            {{std::string(kGatherFailed), std::string(kGraphFailed), std::string(kLogitsFailed),
                              "funasr-nano decoder KV cache write failed: ", {}, "funasr-nano generated token history is unexpectedly empty", {}, {},
                              "funasr-nano decode cache position underflowed"},
                             kFunasrNanoRopeBase}) {}

std::expected<std::uint64_t, std::string> quote_funasr_nano_logits_and_embedding(const qwen_decoder::QwenDecoderRuntime& decoder,
                                                                                 const decoding::MappedTokenEmbedding& embedding) {
    // The lambdas add to this one total by reference. The head and table sizes are each quoted
    // first and added in the following step, so the order of the calls matters.
    std::uint64_t total = 0;
    FirstFailure<std::string> run;
    run.take([&] { return host_memory::add_retained_vec_bytes(total, decoder.layers, "qwen resident decoder layer handles"); });
    const std::uint64_t head = run.then([&] { return qwen_decoder::qwen_logits_head_retained_bytes(decoder.logits_head); });
    run.take([&] { return host_memory::add_retained_system_bytes(total, head, "funasr-nano logits head"); });
    const std::uint64_t table = run.then([&] { return decoding::quote_mapped_token_embedding_bytes(embedding); });
    run.take([&] { return host_memory::add_retained_system_bytes(total, table, "funasr-nano token embedding"); });
    return std::move(run).result(total);
}

std::expected<decoding::Seq2SeqGreedyOutput, FunasrNanoExecutorError> decode_funasr_nano_request(qwen_decoder::QwenDecoderRuntime& decoder,
                                                                                    const decoding::MappedTokenEmbedding& embedding,
                                                                                    const FunasrNanoPackTokenizer& tokenizer, FunasrNanoDecodeJob job,
                                                                                    const ggml_runtime::JobCancelToken& control) {
    const qwen_decoder::QwenDecoderContractGeometry& g = decoder.geometry;
    // The cache is sized from planned_positions, which the caller must choose to cover the prompt
    // and the tokens generated after it.
    auto cache = qwen_decoder::allocate_qwen_host_kv_cache("funasr-nano.decoder.self-kv.host", g.n_layers, job.planned_positions, g.n_kv_heads,
                                                           g.head_dim, decoder.host_kv_element_type, false);
    if (!cache) return std::unexpected(FunasrNanoExecutorError{FunasrNanoExecutorError::Kind::Decoder, std::move(cache.error())});
    const decoding::Seq2SeqDecodeOptions options{job.prompt.ids, g.vocab_size, kFunasrNanoGenerationBudget, tokenizer.chatml_im_end_token_id};
    // Only the inner cache is moved into the step decoder; the rest of the allocation result stays
    // in this frame until the function returns. The job is a by-value parameter, so it also
    // outlives the run.
    FunasrNanoStepDecoder step(decoder, embedding, std::move(cache->cache), job);
    const std::uint32_t specials[] = {tokenizer.chatml_im_start_token_id, tokenizer.chatml_im_end_token_id, tokenizer.endoftext_token_id};
    // Captures the tokenizer and specials by reference, so it must not be kept beyond this call.
    // Turn marks and the end of text are passed as specials to be left out of the text, and a
    // decoding error is converted to the driver's own error type.
    const decoding::Seq2SeqTextDecoder text = [&](std::span<const std::uint32_t> ids) {
        return transform_error(decoding::decode_bpe_token_ids(tokenizer.tokenizer, specials, ids),
                               [](const auto& e) { return Seq2SeqGreedyDecodeError::tokenizer_decode_failed(e.to_string()); });
    };
    auto decoded = decoding::run_seq2seq_greedy_decode(kFunasrNanoDecodePolicy, options, FunasrNanoPolicyTokenizer(), std::nullopt, step, text, control);
    // The driver's error is flattened to text here, so callers can tell it from a cache failure
    // only by the GreedyDecode kind.
    if (!decoded) return std::unexpected(FunasrNanoExecutorError{FunasrNanoExecutorError::Kind::GreedyDecode, decoded.error().to_string()});
    return std::move(*decoded);
}

}  // namespace vestral::models::funasr_nano
