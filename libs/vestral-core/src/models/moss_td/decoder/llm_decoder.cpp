#include "models/moss_td/decoder/llm_decoder.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "models/qwen_decoder/family_loader.h"
#include "models/qwen_decoder/whole_decoder.h"

namespace vestral::models::moss_td {

std::expected<qwen_decoder::QwenDecoderRuntime, std::string> load_moss_td_decoder(const ggml_runtime::RuntimeSource& source, const MossTdLlmMetadata& llm,
                                                                                 const ggml_runtime::GraphRunnerOptions& runner) {
    const qwen_decoder::QwenDecoderFamilyBinding binding{qwen_decoder::QwenDecoderFamily::Qwen3, moss_td_decoder_layer_names, kMossTdDecoderTail,
                                                         "moss-transcribe-diarize decoder geometry rejected by shared Qwen contract: ",
                                                         qwen_decoder::kMossDecoderErrorPrefix};
    qwen_decoder::QwenDecoderRuntimeOptions options;
    options.backend = runner.backend_kind;
    options.scheduled = runner.use_scheduler;
    if (runner.cpu_threads) options.cpu_threads = *runner.cpu_threads;
    options.rms_epsilon = llm.rms_norm_eps;
    // The history stays in the host cache the steps read.
    options.host_only = true;
    const qwen_decoder::QwenDecoderContractGeometry geometry{llm.n_layers, llm.d_model, llm.n_heads, llm.n_kv_heads, llm.head_dim, llm.ffn_dim, llm.vocab_size};
    auto runtime = qwen_decoder::load_qwen_llm_decoder_runtime(source, geometry, binding, options);
    if (!runtime) return std::unexpected(runtime.error().to_string());
    return std::move(*runtime);
}

MossTdStepDecoder::MossTdStepDecoder(qwen_decoder::QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding,
                                     qwen_decoder::QwenHostKvCache cache, std::vector<float> prompt_rows, float rope_theta,
                                     ggml_runtime::JobCancelToken control)
    : decoder_(decoder), embedding_(embedding), cache_(std::move(cache)), prompt_rows_(std::move(prompt_rows)), rope_theta_(rope_theta),
      control_(std::move(control)) {}

std::expected<std::vector<float>, std::string> MossTdStepDecoder::prefill() {
    const std::uint64_t d = decoder_.geometry.d_model;
    const std::uint64_t rows = d == 0 ? 0 : prompt_rows_.size() / d;
    if (rows == 0) return std::unexpected(std::string("moss-transcribe-diarize decoder prefill token count is zero"));
    auto canceled = [this] { return ggml_runtime::cancel_requested(control_); };
    auto hidden = qwen_decoder::prefill_whole_decoder_chunked(decoder_, prompt_rows_, rows, cache_, kMossTdPrefillChunkRows, rope_theta_, canceled);
    if (!hidden) return std::unexpected(hidden.error().to_string());
    prompt_positions_ = rows;
    prompt_rows_ = {};
    return qwen_decoder::qwen_decoder_logits(decoder_, *hidden);
}

std::expected<std::vector<float>, std::string> MossTdStepDecoder::step(std::span<const std::uint32_t> generated) {
    const std::uint64_t position = prompt_positions_ + generated.size() - 1;
    const std::uint32_t token = generated.back();
    FirstFailure<std::string> run;
    const auto row = run.take([&] { return decoding::gather_mapped_token_embeddings(embedding_, std::span(&token, 1)); }, prefixed(""));
    const auto out = run.take([&] { return qwen_decoder::decode_step_whole_decoder_host(decoder_, row, position, cache_, rope_theta_); }, prefixed(""));
    run.take([&] { return qwen_decoder::append_step_kv(cache_, out, position, 1); }, prefixed("moss-transcribe-diarize decoder KV cache write failed: "));
    if (auto ok = std::move(run).status(); !ok) return std::unexpected(std::move(ok.error()));
    return qwen_decoder::qwen_decoder_logits(decoder_, out.hidden);
}

decoding::Seq2SeqStepResult MossTdStepDecoder::run_decoder_step(const decoding::Seq2SeqStepInput& input) {
    std::expected<std::vector<float>, std::string> logits;
    if (!prefilled_ && input.generated_tokens.empty()) {
        logits = prefill();
        if (logits) prefilled_ = true;
    } else if (input.generated_tokens.empty()) {
        logits = std::unexpected(std::string("moss-transcribe-diarize generated token history is unexpectedly empty"));
    } else {
        logits = step(input.generated_tokens);
    }
    if (!logits) {
        return std::unexpected(decoding::Seq2SeqGreedyDecodeError::decoder_step_failed(fmt::format("moss-transcribe-diarize decoder step failed: {}", logits.error())));
    }
    return decoding::Seq2SeqStepLogits{std::move(*logits), std::nullopt};
}

}  // namespace vestral::models::moss_td
