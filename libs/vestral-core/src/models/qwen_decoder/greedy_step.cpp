/*
 * Drives greedy decoding one step at a time: the first call runs the whole prompt through the
 * decoder, and later calls run only the newest token. `prompt_positions_` is the switch between
 * the two, zero until a prefill succeeds, and also the base from which token positions are
 * counted. A prompt comes either as embedded rows or as token ids; ids are tried on the device
 * first and embedded on the host when the device declines. In the prefill results an empty
 * optional means that a path declined, so the next one is tried, while an error ends the step.
 */
#include "models/qwen_decoder/greedy_step.h"

#include <utility>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "models/qwen_decoder/prompt_splice.h"
#include "models/qwen_decoder/resident_prefill.h"

namespace vestral::models::qwen_decoder {

// The prompt may arrive as an error; it is kept and comes out of the first decoder step, not from
// construction.
QwenGreedyStepDecoder::QwenGreedyStepDecoder(QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding, QwenHostKvCache cache,
                                             std::expected<std::vector<float>, std::string> prompt, QwenGreedyOptions options)
    : decoder_(decoder), embedding_(embedding), cache_(std::move(cache)), prompt_(std::move(prompt)), options_(std::move(options)) {}

// Starting from ids also sets `resident_`, which makes the later steps take the resident decode
// path even if the prompt itself ends up embedded on the host.
QwenGreedyStepDecoder::QwenGreedyStepDecoder(QwenDecoderRuntime& decoder, const decoding::MappedTokenEmbedding& embedding, QwenHostKvCache cache,
                                             QwenTokenPrompt prompt, QwenGreedyOptions options)
    : decoder_(decoder), embedding_(embedding), cache_(std::move(cache)), ids_(std::move(prompt)), options_(std::move(options)), resident_(true) {}

decoding::Seq2SeqStepResult QwenGreedyStepDecoder::run_decoder_step(const decoding::Seq2SeqStepInput& input) {
    using decoding::Seq2SeqGreedyDecodeError;
    auto logits = prompt_positions_ == 0 ? prefill() : step(input.generated_tokens);
    // Checked before the general failure, because a canceled prefill also arrives as an error.
    // Without `cancel_is_result` it is reported as a failed step like any other.
    if (!logits && canceled_ && options_.cancel_is_result) return std::unexpected(Seq2SeqGreedyDecodeError::canceled_at(input.step_index));
    if (!logits) return std::unexpected(Seq2SeqGreedyDecodeError::decoder_step_failed(options_.texts.step_failed + logits.error()));
    return decoding::Seq2SeqStepLogits{std::move(*logits), std::nullopt};
}

std::expected<std::vector<float>, std::string> QwenGreedyStepDecoder::logits_of(std::span<const float> hidden) {
    return transform_error(qwen_decoder_logits(decoder_, hidden), prefixed(options_.texts.logits));
}

std::expected<std::vector<float>, std::string> QwenGreedyStepDecoder::prefill() {
    // Each poll stores its answer in `canceled_`, which is how `run_decoder_step` later tells a
    // cancellation from a real failure. An unset callback counts as not canceled.
    const std::function<bool()> canceled = [this] { return canceled_ = options_.canceled && options_.canceled(); };
    auto hidden = ids_ ? prefill_ids(canceled) : std::optional<std::vector<float>>();
    // Reached with nothing when there were no ids or the device declined them; in the second case
    // `prefill_ids` has already put the host rows into `prompt_`.
    if (hidden && !*hidden) hidden = prefill_rows(canceled);
    return and_then(std::move(hidden), [this](const std::optional<std::vector<float>>& last) { return logits_of(*last); });
}

// The ids through the device embedding, or none with their rows embedded on the host into `prompt_`.
std::expected<std::optional<std::vector<float>>, std::string> QwenGreedyStepDecoder::prefill_ids(const std::function<bool()>& canceled) {
    const QwenGreedyTexts& t = options_.texts;
    const QwenTokenPrompt p = std::move(*ids_);
    // Moving out of an optional leaves it engaged, so without the reset a later prefill would run
    // on the emptied prompt.
    ids_.reset();
    auto hidden = prefill_whole_decoder_tokens(decoder_, p, cache_, span(), span(), options_.rope_base, canceled);
    // Audio rows replace token rows one for one, so the id count is also the number of positions
    // used.
    if (hidden && *hidden) prompt_positions_ = p.ids.size();
    else if (hidden) prompt_ = embed_qwen_audio_prompt(embedding_, p.ids, p.audio_positions, p.audio_rows, decoder_.geometry.d_model, t.gather, t.splice);
    return transform_error(std::move(hidden), prefixed(t.graph));
}

// The rows into the resident planes when the path and the decoder take them there, else through the host cache.
std::expected<std::optional<std::vector<float>>, std::string> QwenGreedyStepDecoder::prefill_rows(const std::function<bool()>& canceled) {
    if (!prompt_) return std::unexpected(prompt_.error());
    // A zero width counts as no rows and avoids the division; otherwise 40 values at width 4 are
    // 10 rows.
    const std::uint64_t d = decoder_.geometry.d_model, rows = d == 0 ? 0 : prompt_->size() / d;
    // An empty prompt is refused only if the family supplies a text for it.
    if (rows == 0 && !options_.texts.empty_prompt.empty()) return std::unexpected(options_.texts.empty_prompt);
    std::expected<std::optional<std::vector<float>>, GgmlCpuGraphError> hidden = std::nullopt;
    if (resident_) hidden = prefill_whole_decoder_hidden(decoder_, *prompt_, rows, cache_, span(), span(), options_.rope_base, canceled);
    // Zero means no chunking: 10 rows then go as one chunk of 10.
    const std::uint64_t chunk = options_.chunk_rows == 0 ? rows : options_.chunk_rows;
    if (hidden && !*hidden) hidden = prefill_whole_decoder_chunked(decoder_, *prompt_, rows, cache_, chunk, options_.rope_base, canceled);
    if (hidden) {
        prompt_positions_ = rows;
        // The history now holds the prompt, so its embedded rows are released.
        prompt_ = {};
    }
    return transform_error(std::move(hidden), prefixed(options_.texts.graph));
}

std::expected<std::vector<float>, std::string> QwenGreedyStepDecoder::step(std::span<const std::uint32_t> generated) {
    const QwenGreedyTexts& t = options_.texts;
    FirstFailure<std::string> run;
    run.refuse_if(generated.empty(), [&] { return t.empty_history; });
    // The resident step needs one cache entry per decoder layer.
    run.refuse_if(resident_ && cache_.size() != decoder_.layers.size(), [&] { return t.graph + "whole-decoder layer/cache count mismatch"; });
    std::uint64_t end = 0;
    // The newest token sits at the prompt length plus the generated count minus one: after 10
    // prompt rows the first generated token gives end 11 and position 10. A zero end is refused
    // because the subtraction below would wrap.
    run.refuse_if(!generated.empty() && (__builtin_add_overflow(prompt_positions_, generated.size(), &end) || end == 0), [&] { return t.position_underflowed; });
    const std::uint64_t position = end - 1;
    auto row = run.value([&] { return decoding::gather_mapped_token_embeddings(embedding_, generated.last(1)); }, prefixed(t.gather));
    auto out = run.value(
        [&] {
            return resident_ ? decode_step_whole_decoder_serial(decoder_, *row, position, cache_, span(), span(), options_.rope_base)
                             : decode_step_whole_decoder_host(decoder_, *row, position, cache_, options_.rope_base);
        },
        prefixed(t.graph));
    // A resident step keeps its key and value rows in the graph's planes.
    if (out && !(resident_ && out->layer_kv.empty())) {
        run.take([&] {
            // A family's `write_kv` replaces the default append entirely, and its error passes
            // through without the `kv_write` prefix. Either way the rows go in at the position
            // just decoded, so the next step finds them in its history.
            return options_.write_kv ? options_.write_kv(cache_, *out, position) : transform_error(append_step_kv(cache_, *out, position, 1), prefixed(t.kv_write));
        });
    }
    if (!run) return std::move(run).failure();
    // A resident step may have computed its logits already; otherwise its hidden row goes through
    // the head, as on the host path.
    if (resident_ && out->logits) return std::move(*out->logits);
    return logits_of(out->hidden);
}

std::expected<std::vector<float>, std::string> embed_qwen_audio_prompt(const decoding::MappedTokenEmbedding& embedding, std::span<const std::uint32_t> ids,
                                                                       std::uint64_t audio_start, std::uint64_t audio_length, std::span<const float> audio_rows,
                                                                       std::uint64_t d_model, std::string_view gather_prefix, std::string_view splice_prefix) {
    std::vector<std::uint64_t> positions(audio_length);
    // A start of 3 and a length of 2 become positions {3, 4}.
    for (std::uint64_t i = 0; i < audio_length; ++i) positions[i] = audio_start + i;
    return embed_qwen_audio_prompt(embedding, ids, positions, audio_rows, d_model, gather_prefix, splice_prefix);
}

std::expected<std::vector<float>, std::string> embed_qwen_audio_prompt(const decoding::MappedTokenEmbedding& embedding, std::span<const std::uint32_t> ids,
                                                                       std::span<const std::uint64_t> positions, std::span<const float> audio_rows,
                                                                       std::uint64_t d_model, std::string_view gather_prefix, std::string_view splice_prefix) {
    FirstFailure<std::string> run;
    // Every id is gathered, including those under audio positions, so the ids there must have
    // embeddings too; the splice then takes over these rows and puts the audio rows in their
    // places.
    auto rows = run.value([&] { return decoding::gather_mapped_token_embeddings(embedding, ids); }, prefixed(gather_prefix));
    auto spliced = run.value([&] { return splice_prompt_audio_embeddings(ids.size(), positions, d_model, std::move(*rows), audio_rows); },
                             prefixed(splice_prefix));
    return std::move(run).result([&] { return std::move(spliced->rows); });
}

}  // namespace vestral::models::qwen_decoder
