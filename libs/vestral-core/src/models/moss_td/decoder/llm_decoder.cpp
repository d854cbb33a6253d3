/*
 * Binds the MOSS language model to the shared Qwen decoder. Loading translates the pack's metadata
 * and the runner options into the shared loader's binding, options and geometry, and flattens its
 * error to a string. The step decoder adds no behaviour of its own: it hands its base class the
 * family's error texts, rope base, prefill chunk size and a cancellation check.
 */
#include "models/moss_td/decoder/llm_decoder.h"

#include "models/qwen_decoder/family_loader.h"

namespace vestral::models::moss_td {

std::expected<qwen_decoder::QwenDecoderRuntime, std::string> load_moss_td_decoder(const ggml_runtime::RuntimeSource& source, const MossTdLlmMetadata& llm,
                                                                                 const ggml_runtime::GraphRunnerOptions& runner) {
    const qwen_decoder::QwenDecoderFamilyBinding binding{qwen_decoder::QwenDecoderFamily::Qwen3, moss_td_decoder_layer_names, kMossTdDecoderTail,
                                                         "moss-transcribe-diarize decoder geometry rejected by shared Qwen contract: ",
                                                         qwen_decoder::kMossDecoderErrorPrefix};
    qwen_decoder::QwenDecoderRuntimeOptions options;
    options.backend = runner.backend_kind;
    options.scheduled = runner.use_scheduler;
    // An unset thread count leaves the shared options' own default in place.
    if (runner.cpu_threads) options.cpu_threads = *runner.cpu_threads;
    options.rms_epsilon = llm.rms_norm_eps;
    // The history stays in the host cache the steps read.
    options.host_only = true;
    // Filled by position, so the order must follow the shared geometry's fields.
    const qwen_decoder::QwenDecoderContractGeometry geometry{llm.n_layers, llm.d_model, llm.n_heads, llm.n_kv_heads, llm.head_dim, llm.ffn_dim, llm.vocab_size};
    auto runtime = qwen_decoder::load_qwen_llm_decoder_runtime(source, geometry, binding, options);
    if (!runtime) return std::unexpected(runtime.error().to_string());
    return std::move(*runtime);
}

// The cache, the prompt rows and the token are taken by value and moved on. The token ends up
// inside the callback, so the check does not depend on the caller's copy; `decoder` and
// `embedding` are passed by reference.
MossTdStepDecoder::MossTdStepDecoder(qwen_decoder::QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding,
                                     qwen_decoder::QwenHostKvCache cache, std::vector<float> prompt_rows, float rope_theta,
                                     ggml_runtime::JobCancelToken control)
    : QwenGreedyStepDecoder(decoder, embedding, std::move(cache), std::move(prompt_rows),
                            {{{}, {}, {}, "moss-transcribe-diarize decoder KV cache write failed: ", "moss-transcribe-diarize decoder prefill token count is zero",
                              "moss-transcribe-diarize generated token history is unexpectedly empty", "moss-transcribe-diarize decoder step failed: ", {},
                              "moss-transcribe-diarize decode cache position underflowed"},
                             rope_theta,
                             kMossTdPrefillChunkRows,
                             [control = std::move(control)] { return ggml_runtime::cancel_requested(control); }}) {}

}  // namespace vestral::models::moss_td
