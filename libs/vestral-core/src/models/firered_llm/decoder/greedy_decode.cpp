/*
 * Loads the FireRed LLM decoder and runs one greedy transcription on it. The runtime, built once
 * from the pack, joins the decoder with its token embedding and configuration. Each request then
 * allocates its own key/value cache, embeds the prompt with the speech rows in place, and lets the
 * shared decode loop drive the step decoder until it stops. Errors of the shared decoder and loop
 * are translated to this model's error types on the way out.
 */
#include "models/firered_llm/decoder/greedy_decode.h"

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/runner_options.h"
#include "models/qwen_decoder/family_loader.h"
#include "models/qwen_decoder/host_kv_admission.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::firered_llm {

namespace {

using decoding::Seq2SeqGreedyDecodeError;
using DK = FireRedLlmDecoderError::Kind;

// An error with an empty message yields the kind's display text, which lets the shared Qwen code
// report failures in this model's words.
std::string text_of(DK kind) { return FireRedLlmDecoderError{kind, {}}.to_string(); }

// Sets what the shared step decoder needs to know about this model: its failure texts, rotary base
// and the way a step's key/value rows enter the cache.
qwen_decoder::QwenGreedyOptions greedy_options(std::uint64_t kv_width) {
    qwen_decoder::QwenGreedyOptions options;
    // The texts are matched by position, so the empty entries are placeholders that keep the later
    // ones in their slots.
    options.texts = {text_of(DK::TokenEmbeddingGather), text_of(DK::Graph), text_of(DK::LogitsHead), {}, text_of(DK::PrefillNoFinalHidden),
                     "firered-llm generated token history is unexpectedly empty", {}, {}, "firered-llm decode cache position underflowed"};
    options.rope_base = kFireRedLlmRopeBase;
    // `kv_width` is captured by value because the callback is kept in the returned options and
    // runs after this function has ended. Each call appends the rows of exactly one position.
    options.write_kv = [kv_width](qwen_decoder::QwenHostKvCache& cache, const qwen_decoder::WholeDecoderStepOutput& out, std::uint64_t position) {
        return transform_error(append_firered_llm_host_kv_rows(position, 1, out.layer_kv, kv_width, cache), [](const auto& e) { return e.to_string(); });
    };
    return options;
}

}  // namespace

// The whole prompt is embedded while the base class is being constructed, with `speech_rows`
// passed along for the span that begins at `prompt.speech_start`. The state takes over the cache
// but refers to the runtime, which has to outlive it.
FireRedLlmDecodeState::FireRedLlmDecodeState(FireRedLlmDecoderRuntime& runtime, qwen_decoder::QwenHostKvCache cache, const FireRedLlmPrompt& prompt,
                                             std::span<const float> speech_rows)
    : QwenGreedyStepDecoder(runtime.decoder, runtime.embedding, std::move(cache),
                            qwen_decoder::embed_qwen_audio_prompt(runtime.embedding, prompt.ids, prompt.speech_start, prompt.speech_rows, speech_rows,
                                                                  runtime.decoder.geometry.d_model, text_of(DK::TokenEmbeddingGather),
                                                                  text_of(DK::PromptEmbedding)),
                            greedy_options(runtime.decoder.kv_width)) {}

std::expected<std::unique_ptr<FireRedLlmDecoderRuntime>, FireRedLlmDecoderError> build_firered_llm_decoder_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                                                 const FireRedLlmDecoderConfig& c,
                                                                                                                 ggml_runtime::GraphBackendKind placement) {
    qwen_decoder::QwenDecoderRuntimeOptions options;
    options.cpu_threads = execution::request_cpu_threads();
    options.backend = placement;
    // `bind_native` points at the caller's source and is set only for a placement other than the
    // CPU.
    if (placement != ggml_runtime::GraphBackendKind::Cpu) options.bind_native = &source;
    options.host_only = true;
    // The head multiplies the pack's stored matrix on the decoder's threads: a step reads it once.
    options.graph_logits = true;
    // Chains the fallible steps and keeps the first error. Later steps dereference earlier results
    // without a test of their own, such as `*reader` for the embedding, which relies on a step
    // being skipped once one before it has failed.
    FirstFailure<FireRedLlmDecoderError> build;
    auto decoder = build.value(
        [&] {
            return qwen_decoder::load_qwen_llm_decoder_runtime(source, {c.n_layers, c.d_model, c.n_heads, c.n_kv_heads, c.head_dim, c.ffn_dim, c.vocab_size},
                                                              qwen_decoder::kFireRedLlmDecoderBinding, options);
        },
        [](const qwen_decoder::QwenFamilyDecoderError& e) {
            using QK = qwen_decoder::QwenFamilyDecoderError::Kind;
            // Graph and logits-head failures keep their kind; whatever else the loader reports
            // becomes a tensor-read failure, with the message carried over unchanged.
            const DK kind = e.kind == QK::Graph ? DK::Graph : e.kind == QK::LogitsHead ? DK::LogitsHead : DK::TensorRead;
            return FireRedLlmDecoderError{kind, e.message};
        });
    auto reader = build.value([&] { return ggml_runtime::open_gguf_tensor_reader(source); }, failed_as<FireRedLlmDecoderError>(DK::TensorRead));
    auto embedding = build.value([&] { return decoding::map_token_embedding(*reader, "llm.tok_emb.weight", c.d_model, c.vocab_size); },
                                 failed_as<FireRedLlmDecoderError>(DK::TokenEmbeddingGather));
    // The runtime is assembled only if every step succeeded, which is what makes moving out of
    // `*decoder` and `*embedding` valid here.
    return std::move(build).result(
        [&] { return std::make_unique<FireRedLlmDecoderRuntime>(FireRedLlmDecoderRuntime{std::move(*decoder), std::move(*embedding), c}); });
}

// Decodes one request with a cache sized for `logical_positions`. Cache allocation failures come
// back as `Decoder` errors and everything the loop reports as `GreedyDecode`, so a caller can tell
// the two stages apart.
std::expected<FireRedLlmDecodeResult, FireRedLlmExecutorError> decode_firered_llm_request(FireRedLlmDecoderRuntime& runtime, const FireRedLlmTokenizer& tokenizer,
                                                                              const FireRedLlmPrompt& prompt, std::span<const float> speech_rows,
                                                                              std::uint64_t logical_positions, const ggml_runtime::JobCancelToken& control) {
    const auto& g = runtime.decoder.geometry;
    // Admitted against the host-memory budget for the decode's lifetime.
    auto cache = qwen_decoder::allocate_qwen_host_kv_cache(kFireRedLlmHostKvLabel, g.n_layers, logical_positions, g.n_kv_heads, g.head_dim,
                                                           runtime.decoder.host_kv_element_type, false);
    using XK = FireRedLlmExecutorError::Kind;
    if (!cache) return std::unexpected(FireRedLlmExecutorError{XK::Decoder, std::move(cache.error())});
    FireRedLlmDecodeState state(runtime, std::move(cache->cache), prompt, speech_rows);
    decoding::Seq2SeqGreedyRequest request;
    request.prompt_tokens = prompt.ids;
    request.vocab_size = runtime.config.vocab_size;
    request.max_generated_tokens = kFireRedLlmGenerationBudget;
    // The chat format's end-of-message token ends the transcription; the generation budget bounds
    // a decode that does not produce it.
    request.eot_token_id = runtime.config.chatml_im_end_token_id;
    decoding::Seq2SeqLoopCallbacks callbacks;
    // The tokenizer is captured by reference, which is enough because the callbacks do not outlive
    // this call. Its error is rewrapped in the loop's own error type.
    callbacks.decode_text = [&tokenizer](std::span<const std::uint32_t> ids) {
        return transform_error(detokenize_firered_llm(tokenizer, ids),
                               [](const auto& e) { return Seq2SeqGreedyDecodeError::tokenizer_decode_failed(e.to_string()); });
    };
    auto out = decoding::seq2seq_greedy_decode_loop(request, state, callbacks, control);
    if (!out) return std::unexpected(FireRedLlmExecutorError{XK::GreedyDecode, out.error().to_string()});
    // Taken before the next statement moves tokens and text out of `*out`, so the stop reason is
    // derived from the intact result.
    const decoding::DecodeStopReason stop_reason = decoding::stop_reason_of(*out);
    return FireRedLlmDecodeResult{std::move(out->tokens), std::move(out->text), stop_reason};
}

}  // namespace vestral::models::firered_llm
