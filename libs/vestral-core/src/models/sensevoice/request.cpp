/*
 * Carries a request from samples to a transcript. The outer call resolves the language, runs the
 * request and then separates the tags from the decoded text; the run builds prompt rows and
 * features and sends them down one of two paths. One path computes the full logits matrix and
 * decodes it with optional phrase bias, the other feeds a greedy decoder row by row during the
 * encoder run. Both pass their encoder result through the same release of the scheduler, and both
 * work on the encoder held by the runtime.
 */
#include "models/sensevoice/request.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/first_failure.h"
#include "arch/registry_error.h"
#include "decoding/ctc_traced_decode.h"
#include "models/sensevoice/decode_path.h"
#include "models/sensevoice/encoder_graph.h"
#include "models/sensevoice/frontend.h"
#include "models/sensevoice/prompt.h"
#include "models/sensevoice/rich_tags.h"
#include "registry/ctc_family_executor.h"

namespace vestral::models::sensevoice {

namespace {

constexpr std::string_view kWordMarker = "\u2581";

decoding::CtcTextDecoder token_text(const SenseVoiceTokenizer& tokenizer) {
    // The returned function keeps a reference, so the tokenizer must outlive the decoder that
    // holds it.
    return [&tokenizer](std::span<const std::uint32_t> ids) { return decode_sensevoice_tokens(tokenizer, ids); };
}

std::string greedy_error_text(decoding::CtcGreedyDecodeError error) { return error.to_string(); }

// A language the model lacks is the request's fault, not the pack's.
registry::CtcJobError language_refusal(std::string_view language) { return {sensevoice_language_refusal(language), false, true}; }

// The scheduler's working set stays only with an installed session that computes again; the
// encoder's own failure goes before a failed release.
template <class Result>
std::expected<Result, std::string> after_encoder_run(SenseVoiceEncoderRuntime& encoder, std::expected<Result, SenseVoiceEncoderError> run) {
    std::optional<std::string> released;
    // The run is an argument and has already finished when this is reached, so the release follows
    // failed runs as well.
    if (!encoder.session_tensors) {
        if (auto ok = ggml_runtime::release_runner_scheduler(*encoder.runner); !ok) {
            released = SenseVoiceEncoderError::graph_build("release_transient_scheduler_working_set", ok.error()).to_string();
        }
    }
    if (!run) return std::unexpected(run.error().to_string());
    if (released) return std::unexpected(std::move(*released));
    return std::move(*run);
}

std::expected<decoding::CtcDecodeOutput, registry::CtcJobError> decode_full_logits(SenseVoiceRuntime& runtime, std::span<const float> features,
                                                                         std::span<const std::int32_t> prompt_rows,
                                                                         const std::optional<std::vector<decoding::BiasPhrase>>& phrase_bias,
                                                                         const decoding::CtcProgress& progress) {
    const std::uint64_t width = runtime.geometry.vocab_size;
    const SenseVoiceEncoderInput input{features, features.size() / runtime.geometry.feature_dim, prompt_rows};
    auto logits = after_encoder_run(*runtime.encoder, compute_sensevoice_encoder(*runtime.encoder, input));
    if (!logits) return std::unexpected(std::move(logits.error()));
    std::vector<std::span<const float>> rows;
    rows.reserve(logits->rows);
    for (const LogitRowView& view : sensevoice_logit_rows(logits->values, width, 0, logits->rows)) {
        // These spans point into logits->values, which therefore has to stay alive and unchanged
        // until the decode returns.
        rows.emplace_back(logits->values.data() + view.start, view.length);
    }
    decoding::CtcDecodeInputs inputs;
    inputs.vocab_size = width;
    inputs.decode_text = token_text(runtime.tokenizer);
    inputs.progress = progress;
    decoding::CtcPhraseBiasInputs bias;
    bias.phrases = phrase_bias;
    const SenseVoiceTokenizer& tokenizer = runtime.tokenizer;
    bias.encoder = [&tokenizer](std::string_view text) { return encode_sensevoice_phrase_bias_variants(tokenizer, text); };
    std::optional<std::span<const ggml_runtime::GraphLifecycleEvidence>> evidence;
    if (!logits->evidence.empty()) evidence = logits->evidence;
    return decoding::run_ctc_decode_on_actor<registry::CtcJobError>(kSenseVoiceDecodePolicy, rows, inputs, bias, greedy_error_text,
                                                                    registry::ctc_policy_job_error, evidence);
}

}  // namespace

// Gives the bias up to two spellings of a phrase: for the ids {5, 17, 42}, where piece 5 is the
// lone marker, the result is {5, 17, 42} and {17, 42}. The second covers output in which the
// phrase comes without a separate marker. A phrase with no encoding is not an error and yields an
// empty optional.
decoding::PhraseEncoding encode_sensevoice_phrase_bias_variants(const SenseVoiceTokenizer& tokenizer, std::string_view phrase) {
    auto ids = decoding::encode_phrase_bias_words(phrase, tokenizer.piece_ids, "sensevoice");
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (!*ids) return std::optional<decoding::TokenSequences>{};
    decoding::TokenSequences out{**ids};
    const std::vector<std::uint32_t>& full = out.front();
    // A phrase of one token gets no variant, as dropping it would leave an empty sequence. The
    // range test must come before the lookup in pieces.
    if (full.size() > 1 && full.front() < tokenizer.pieces.size() && tokenizer.pieces[full.front()] == kWordMarker) {
        // Copied out before the push_back, which may move the storage that full refers to.
        std::vector<std::uint32_t> rest(full.begin() + 1, full.end());
        if (std::ranges::find(out, rest) == out.end()) out.push_back(std::move(rest));
    }
    return std::optional<decoding::TokenSequences>{std::move(out)};
}

std::expected<decoding::CtcDecodeOutput, std::string> run_sensevoice_streamed_greedy(SenseVoiceRuntime& runtime,
                                                                                     std::span<const float> features,
                                                                                     std::span<const std::int32_t> prompt_rows,
                                                                                     const decoding::CtcProgress& progress) {
    auto decoder = decoding::new_ctc_greedy_decoder({{}, runtime.geometry.vocab_size, 0});
    if (!decoder) return std::unexpected(decoder.error().to_string());
    const std::uint64_t frames = features.size() / runtime.geometry.feature_dim;
    // Progress counts the prompt rows too: 100 frames and 4 prompt rows make a total of 104.
    const std::uint64_t total = frames + prompt_rows.size();
    // Called back during the encoder run. It borrows the decoder, so the decoder may be moved into
    // the finishing step only after that run is over.
    auto visit = [&](std::uint64_t row, std::span<const float> logits) -> std::optional<std::string> {
        if (auto ok = decoding::ctc_greedy_frame_step(*decoder, logits); !ok) return ok.error().to_string();
        // Row 0 reports 1 as done. The largest value is passed on as it is, because adding one
        // would wrap it to 0.
        if (progress) progress(row == std::numeric_limits<std::uint64_t>::max() ? row : row + 1, total);
        return std::nullopt;
    };
    const SenseVoiceEncoderInput input{features, frames, prompt_rows};
    FirstFailure<std::string> run;
    run.take([&] { return after_encoder_run(*runtime.encoder, stream_sensevoice_encoder_rows(*runtime.encoder, input, visit)); });
    auto finished = run.take([&] { return decoding::finish_ctc_greedy_decoder(std::move(*decoder), token_text(runtime.tokenizer)); }, prefixed(""));
    return std::move(run).result(std::move(finished));
}

std::expected<decoding::CtcDecodeOutput, registry::CtcJobError> run_sensevoice_request(SenseVoiceRuntime& runtime, std::span<const float> samples,
                                                                             std::optional<std::string_view> language,
                                                                             const std::optional<std::vector<decoding::BiasPhrase>>& phrase_bias,
                                                                             const decoding::CtcProgress& progress) {
    FirstFailure<registry::CtcJobError> run;
    const auto prompt = run.take([&] { return resolve_sensevoice_prompt(language, true); }, &language_refusal);
    const auto features = run.take([&] { return sensevoice_request_features(samples, runtime.cmvn_neg_mean, runtime.cmvn_inv_stddev); }, &fmt_sensevoice_frontend_error);
    // The prompt and the features are both used from here on, so a refused language or a frontend
    // error has to leave first.
    if (!run) return std::move(run).failure();
    std::array<std::int32_t, 4> rows{};
    std::ranges::transform(prompt.rows, rows.begin(), [](std::uint32_t r) { return static_cast<std::int32_t>(r); });
    // The choice depends on the feature size, the vocabulary, the backend and whether a bias was
    // given. An empty phrase list still counts as given, since has_value looks at the optional
    // alone.
    const auto path = choose_sensevoice_decode_path(features.values.size(), runtime.geometry.feature_dim, runtime.geometry.vocab_size,
                                                    runtime.cpu_runner, phrase_bias.has_value());
    // phrase_bias is not handed on here, so the choice above must not lead to this path when there
    // are phrases to apply.
    if (path == SenseVoiceDecodePath::StreamedGreedy) return run_sensevoice_streamed_greedy(runtime, features.values, rows, progress);
    return decode_full_logits(runtime, features.values, rows, phrase_bias, progress);
}

std::expected<SenseVoiceTranscription, registry::CtcJobError> validate_sensevoice_request(SenseVoiceRuntime& runtime, std::span<const float> samples,
                                                                               std::optional<std::string_view> language,
                                                                               const std::optional<std::vector<decoding::BiasPhrase>>& phrase_bias,
                                                                               const decoding::CtcProgress& progress) {
    FirstFailure<registry::CtcJobError> run;
    // Resolved here as well as inside the run, because the run returns just the decoded output and
    // the reported language needs the normalised name.
    const auto prompt = run.take([&] { return resolve_sensevoice_prompt(language, true); }, &language_refusal);
    const auto decoded = run.take([&] { return run_sensevoice_request(runtime, samples, language, phrase_bias, progress); });
    // The language is the leading tag; the text loses every tag, as a partial's does.
    const SenseVoiceRichTags tags = split_sensevoice_rich_tags(decoded.text);
    // With 'auto' and a text that starts with '<|en|>' the result names en; with ja chosen it
    // names ja whatever the tag says.
    return std::move(run).result(SenseVoiceTranscription{registry::strip_rich_tags(decoded.text), sensevoice_result_language(prompt.language, tags.first_tag)});
}

}  // namespace vestral::models::sensevoice
