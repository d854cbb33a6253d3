/*
 * Answers the greedy driver with next-token logits, one call at a time. run_decoder_step sends the
 * opening call through prefill, which fills the decoder's planes and sets prompt_positions_, and
 * later calls through step, which turns that count and the generated history into the next
 * position. A successful prefill therefore has to come first. Failures travel as plain text
 * through the helpers, while canceled_ records on the side whether the cause was a cancellation;
 * run_decoder_step reads it last to pick the error kind.
 */
#include "models/qwen/decode_step.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "models/qwen/host_prefill.h"
#include "models/qwen/stage_profile.h"
#include "models/qwen_decoder/resident_kv_seed.h"
#include "models/qwen_decoder/resident_prefill.h"
#include "models/qwen_decoder/reuse_graph.h"
#include "models/qwen_decoder/whole_decoder.h"
#include "registry/prefill_embeddings.h"

namespace vestral::models::qwen {

// With generated ids 5 and 9 the text ends in `; generated_tokens=[5, 9]`; for any other kind the
// error's own text is returned unchanged.
std::string fmt_qwen3_asr_greedy_decode_error(const decoding::Seq2SeqGreedyDecodeError& error) {
    std::string text = error.to_string_for("qwen3-asr");
    if (error.kind == decoding::Seq2SeqGreedyDecodeError::Kind::MaxGeneratedTokensReached) {
        text += fmt::format("; generated_tokens=[{}]", fmt::join(error.tokens, ", "));
    }
    return text;
}

namespace {

using decoding::Seq2SeqGreedyDecodeError;
using qwen_decoder::QwenDecoderRuntime;

}  // namespace

// Both conditions must hold for chunking. The chunk size is not cut down to the prompt, so 3 rows
// still give 8 there; otherwise 3 rows give 3 and one graph takes them all.
std::uint64_t qwen3_asr_prefill_chunk_rows(const QwenDecoderRuntime& decoder, std::uint64_t prompt_rows) {
    const bool cpu = decoder.runner.backend_kind == ggml_runtime::GraphBackendKind::Cpu;
    return decoder.native_gqa_lane && cpu ? kQwen3AsrCpuPrefillChunk : prompt_rows;
}

// Leaves token_prompt_ empty, which prefill() takes to mean that the rows are ready. The decoder
// and the embedding are held by reference and must outlive this object.
Qwen3AsrStepDecoder::Qwen3AsrStepDecoder(QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding,
                                         qwen_decoder::QwenHostKvCache cache, std::vector<float> prompt_rows,
                                         ggml_runtime::JobCancelToken control)
    : decoder_(decoder), embedding_(embedding), cache_(std::move(cache)), prompt_rows_(std::move(prompt_rows)), control_(std::move(control)) {}

// Leaves prompt_rows_ empty; it is filled only if embed_prompt_on_host has to run.
Qwen3AsrStepDecoder::Qwen3AsrStepDecoder(QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding,
                                         qwen_decoder::QwenHostKvCache cache, Qwen3AsrTokenPrompt prompt, ggml_runtime::JobCancelToken control)
    : decoder_(decoder), embedding_(embedding), cache_(std::move(cache)), token_prompt_(std::move(prompt)), control_(std::move(control)) {}

// A computation stopped by the cancel token is the cancelled result, not a failure.
std::unexpected<std::string> Qwen3AsrStepDecoder::graph_failed(const ggml_runtime::GgmlCpuGraphError& error) {
    using K = ggml_runtime::GraphErrorKind;
    // Only raised here, never lowered: the text is still returned, but run_decoder_step drops it
    // once this flag is set.
    if (error.kind == K::ComputeAborted || error.kind == K::ComputeCanceled) canceled_ = true;
    return std::unexpected(error.to_string());
}

// Turns the ids into the rows prefill_rows() reads. token_prompt_ must be set, and it is emptied
// before the gather, so a later prefill() would go straight to the rows.
std::expected<void, std::string> Qwen3AsrStepDecoder::embed_prompt_on_host() {
    Qwen3AsrTokenPrompt prompt = std::move(*token_prompt_);
    token_prompt_.reset();
    FirstFailure<std::string> embed;
    auto rows = embed.then([&] {
        return qwen_decoder::embed_qwen_audio_prompt(embedding_, prompt.ids, prompt.audio_positions, prompt.audio_rows, decoder_.geometry.d_model,
                                                     "qwen3-asr prompt token embedding gather failed: ", "");
    });
    // The row data is checked against the id count and d_model before it is stored, because
    // prefill_rows recovers the row count by dividing the float count by the same width.
    auto checked = embed.then([&] { return registry::check_prefill_embeddings(std::move(rows), prompt.ids.size(), decoder_.geometry.d_model); });
    prompt_rows_ = std::move(checked.values);
    return std::move(embed).status();
}

std::string Qwen3AsrStepDecoder::layer_cache_mismatch() const {
    return fmt::format("qwen3-asr layer/cache mismatch: layers={} caches={}", decoder_.layers.size(), cache_.size());
}

// A prefill has rows, and one cache per layer.
std::expected<void, std::string> Qwen3AsrStepDecoder::check_prefill_rows(std::uint64_t rows) const {
    return FirstFailure<std::string>()
        .refuse_if(rows == 0, [&] { return "qwen3-asr prefill token count is zero"; })
        .refuse_if(decoder_.layers.size() != cache_.size(), [this] { return layer_cache_mismatch(); })
        .status();
}

// The ids into the resident planes, or none when the decoder cannot gather them on its device.
std::expected<std::optional<std::vector<float>>, std::string> Qwen3AsrStepDecoder::prefill_token_ids() {
    const Qwen3AsrTokenPrompt& prompt = *token_prompt_;
    if (auto ok = check_prefill_rows(prompt.ids.size()); !ok) return std::unexpected(std::move(ok.error()));
    const QwenProfileTimer timer = profile_stage_start();
    const std::uint64_t span = cache_.front().max_positions;
    // The poll stores its answer as well as returning it, so a stop requested during the prefill
    // is later reported as a cancellation.
    auto canceled = [this] { return canceled_ = ggml_runtime::cancel_requested(control_); };
    auto hidden = qwen_decoder::prefill_whole_decoder_tokens(decoder_, prompt, cache_, span, span, kQwen3AsrRopeBase, canceled);
    if (!hidden) return graph_failed(hidden.error());
    // An empty answer is not an error. token_prompt_ stays in place here, since
    // embed_prompt_on_host still needs the ids.
    if (!*hidden) return std::nullopt;
    // From here on step() counts its positions from the end of the prompt.
    prompt_positions_ = prompt.ids.size();
    token_prompt_.reset();
    profile_stage_end("prefill_prompt_resident_token_ids", timer);
    return transform_value(qwen_decoder::qwen_decoder_logits(decoder_, **hidden), [&](std::vector<float> logits) {
        profile_stage_end("prefill_prompt_total", timer);
        return std::optional<std::vector<float>>(std::move(logits));
    });
}

// The ids on the device when the decoder can take them there, else the rows embedded on the host.
std::expected<std::vector<float>, std::string> Qwen3AsrStepDecoder::prefill() {
    if (!token_prompt_) return prefill_rows();
    // Only an empty answer leads to the host path; a failed device prefill is passed on as it is
    // and not tried again with host rows.
    return and_then(prefill_token_ids(), [this](std::optional<std::vector<float>> on_device) -> std::expected<std::vector<float>, std::string> {
        if (on_device) return std::move(*on_device);
        return and_then(embed_prompt_on_host(), [this] { return prefill_rows(); });
    });
}

std::expected<std::vector<float>, std::string> Qwen3AsrStepDecoder::prefill_rows() {
    const std::uint64_t d = decoder_.geometry.d_model;
    // A zero width would divide by zero, so it counts as zero rows and is refused by the check
    // below. With d = 1024, 20480 floats are 20 rows.
    const std::uint64_t rows = d == 0 ? 0 : prompt_rows_.size() / d;
    if (auto ok = check_prefill_rows(rows); !ok) return std::unexpected(std::move(ok.error()));
    const QwenProfileTimer timer = profile_stage_start();
    auto canceled = [this] { return canceled_ = ggml_runtime::cancel_requested(control_); };
    auto hidden = qwen3_asr_host_prefill_chunked(decoder_, prompt_rows_, rows, cache_, qwen3_asr_prefill_chunk_rows(decoder_, rows),
                                                 kQwen3AsrRopeBase, canceled);
    if (!hidden) {
        // The error holds either a graph error, which may be a cancellation and so goes through
        // graph_failed, or ready text that is returned as it stands.
        if (auto* graph = std::get_if<ggml_runtime::GgmlCpuGraphError>(&hidden.error())) return graph_failed(*graph);
        return std::unexpected(std::move(std::get<std::string>(hidden.error())));
    }
    prompt_positions_ = rows;
    // The prompt now lives in the cache, so the embedded rows are given up before the step graph
    // is built.
    prompt_rows_ = {};
    // The steps run on one reusable graph over the whole cache span, its planes seeded with the prompt.
    const std::uint64_t span = cache_.front().max_positions;
    FirstFailure<std::string> seed;
    // The order matters: the seeding writes into slot 0 of the graph built here, and it is skipped
    // when the build fails.
    seed.then([&] { return qwen_decoder::build_whole_decoder_reuse_graph(decoder_, span, kQwen3AsrRopeBase); });
    seed.then([&] { return qwen_decoder::seed_resident_kv_slot_from_host(decoder_, 0, span, cache_, rows); });
    if (!seed) return std::move(seed).failure();
    // Without native grouped-query attention the whole prompt is one host graph.
    profile_stage_end(decoder_.native_gqa_lane ? "prefill_prompt_chunked" : "prefill_prompt_bulk_host", timer);
    auto logits = qwen_decoder::qwen_decoder_logits(decoder_, *hidden);
    profile_stage_end("prefill_prompt_total", timer);
    return logits;
}

// Needs at least one generated id, for both `size() - 1` and `back()`; run_decoder_step answers an
// empty history itself.
std::expected<std::vector<float>, std::string> Qwen3AsrStepDecoder::step(std::span<const std::uint32_t> generated) {
    std::uint64_t position = 0;
    FirstFailure<std::string> check;
    // The last generated id is the one fed now. After a 20-row prompt filled positions 0 to 19,
    // one generated id gives position 20 and three give 22.
    check.refuse_if(__builtin_add_overflow(prompt_positions_, generated.size() - 1, &position),
                    [] { return std::string("qwen3-asr decode cache position underflowed"); });
    const std::uint32_t token = generated.back();
    const auto row = check.then([&] { return decoding::gather_mapped_token_embeddings(embedding_, std::span(&token, 1)); });
    const auto& g = decoder_.geometry;
    check.refuse_if(decoder_.layers.size() != cache_.size(), [this] { return layer_cache_mismatch(); })
        .refuse_if(g.n_heads == 0 || g.n_kv_heads == 0, [&] {
            return fmt::format("qwen3-asr invalid llm head metadata: llm_heads={} llm_kv_heads={}", g.n_heads, g.n_kv_heads);
        });
    // `row` is only meaningful when every check passed, so all refusals leave here, before the
    // graph is touched.
    if (!check) return std::move(check).failure();
    const QwenProfileTimer timer = profile_stage_start();
    auto out = qwen_decoder::decode_step_whole_decoder_serial(decoder_, row, position);
    if (!out) return graph_failed(out.error());
    profile_decode_step(timer, position, decoder_.layers.size(), out->build_us, out->compute_us, false);
    return qwen_decoder::qwen_decoder_logits(decoder_, out->hidden);
}

decoding::Seq2SeqStepResult Qwen3AsrStepDecoder::run_decoder_step(const decoding::Seq2SeqStepInput& input) {
    std::expected<std::vector<float>, std::string> logits;
    // A failed prefill leaves prefilled_ false. Once it is true, or at a later step index, an
    // empty history is refused below, because there would be no last id to feed.
    if (!prefilled_ && input.generated_tokens.empty() && input.step_index == 0) {
        logits = prefill();
        if (logits) prefilled_ = true;
    } else if (input.generated_tokens.empty()) {
        logits = std::unexpected(std::string("qwen3-asr generated token history is unexpectedly empty"));
    } else {
        logits = step(input.generated_tokens);
    }
    // Cancellation wins over the message, so a graph stopped on request is reported with its step
    // index and not as a failed step.
    auto failed = [&](std::string message) {
        return canceled_ ? Seq2SeqGreedyDecodeError::canceled_at(input.step_index) : Seq2SeqGreedyDecodeError::decoder_step_failed(std::move(message));
    };
    return transform_value(transform_error(std::move(logits), failed),
                           [](std::vector<float> values) { return decoding::Seq2SeqStepLogits{std::move(values), std::nullopt}; });
}

}  // namespace vestral::models::qwen
