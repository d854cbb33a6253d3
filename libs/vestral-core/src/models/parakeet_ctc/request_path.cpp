/*
 * Builds a CTC runtime from a quoted pack and runs requests on it. Building reads and checks the
 * weights, turns them into an encoder and reports measured bytes beside the runtime, all inside
 * the admission of the quote. A request encodes the samples to logits, decodes them with the
 * tokenizer's callbacks and, if asked, converts token spans to timed words. Requests borrow the
 * runtime by reference, and the decode inputs hold views and references into it and into local
 * buffers, so these must outlive the decode call.
 */
#include "models/parakeet_ctc/request_path.h"

#include <algorithm>
#include <utility>

#include "arch/registry_error.h"
#include "common/first_failure.h"
#include "decoding/ctc_traced_decode.h"
#include "decoding/phrase_bias_encoding.h"
#include "models/fastconformer/encoder_graph.h"
#include "models/parakeet/block_stack.h"
#include "models/parakeet/encoder_builds.h"
#include "models/parakeet/encoder_weights.h"
#include "models/parakeet/measured_build.h"
#include "models/parakeet/runtime_quote.h"

namespace vestral::models::parakeet_ctc {

std::expected<QuotedParakeetCtcPack, std::string> quote_parakeet_ctc_pack(const ggml_runtime::RuntimeSource& source) {
    return parakeet::quote_parakeet_pack(source, parakeet::read_parakeet_ctc_config, parakeet::quote_parakeet_ctc_prepared_runtime);
}

std::expected<ParakeetCtcPreparedRuntime, std::string> build_parakeet_ctc_prepared_runtime(const QuotedParakeetCtcPack& quoted,
                                                                                           const ggml_runtime::RuntimeSource& source,
                                                                                           bool accelerated) {
    // These names refer into quoted, and the lambdas below capture them by reference, so quoted
    // has to stay alive until the admission call returns.
    const auto& [metadata, config, reader, quote] = quoted;
    using Measured = host_memory::MeasuredHostState<ParakeetCtcPreparedRuntime>;
    auto build_measure = [&]() -> std::expected<Measured, std::string> {
        auto read = [&]() -> std::expected<fastconformer::FastConformerEncoderWeights, std::string> {
            FirstFailure<std::string> f;
            auto weights = f.then([&] { return parakeet::read_parakeet_ctc_encoder_weights(reader, config); });
            // Runs once the weights have been read without error, so a block stack that does not
            // match n_layers is rejected before any encoder is built from it.
            f.then([&] { return parakeet::check_parakeet_ctc_block_stack(config.n_layers, weights); });
            return f.result(std::move(weights));
        };
        auto build = [&](const fastconformer::FastConformerEncoderWeights& weights) {
            return parakeet::build_ctc_encoder_runtime(weights, config, source, accelerated);
        };
        FirstFailure<std::string> f;
        auto encoder = f.then([&] { return parakeet::build_measured_encoder(parakeet::ParakeetVariant::Ctc, metadata, read, build); });
        // Passes in the quoted encoder peak beside the built encoder, so the measured figures are
        // worked out with the quote at hand.
        const auto bytes = f.then([&] { return parakeet::measured_build_bytes(parakeet::ParakeetVariant::Ctc, encoder, 0, 0, quote.encoder_peak_bytes); });
        if (!f.ok()) return f.failure();
        // Initialisers follow the field order of the struct. The empty first one is the admission,
        // which holds no reservation at this point.
        ParakeetCtcPreparedRuntime runtime{{}, config, std::move(encoder.tokenizer), parakeet::parakeet_mel_config(config.n_mels),
                                           std::move(encoder.encoder)};
        return Measured{std::move(runtime), bytes.peak, bytes.retained};
    };
    return parakeet::admit_parakeet_build(quote.host, build_measure);
}

namespace {

std::expected<decoding::CtcDecodeOutput, registry::CtcJobError> decode_parakeet_ctc_request(ParakeetCtcPreparedRuntime& runtime,
                                                                                  std::span<const float> samples,
                                                                                  const std::optional<std::vector<decoding::BiasPhrase>>& phrase_bias,
                                                                                  const decoding::CtcProgress& progress) {
    auto logits = parakeet::encode_parakeet_samples(runtime.frontend, *runtime.encoder, samples);
    if (!logits) return std::unexpected(std::move(logits.error()));
    std::vector<std::span<const float>> rows;
    rows.reserve(logits->frames);
    // Each row is a view into logits->values, without a copy: at width 1025, row 2 covers values
    // 2050 to 3074. The logits must therefore live until the decode has returned.
    for (std::uint64_t f = 0; f < logits->frames; ++f) rows.emplace_back(logits->values.data() + f * logits->width, logits->width);

    decoding::CtcDecodeInputs inputs;
    inputs.vocab_size = logits->width;
    inputs.blank_token_id = runtime.config.blank_token_id;
    const parakeet::ParakeetTokenizer& tokenizer = runtime.tokenizer;
    inputs.decode_text = [&tokenizer](std::span<const std::uint32_t> ids) { return parakeet::parakeet_token_text(tokenizer, ids); };
    inputs.progress = progress;
    decoding::CtcPhraseBiasInputs bias;
    bias.phrases = phrase_bias;
    // Three outcomes are kept apart: an error fails the encoding, an empty optional says that the
    // text has no encoding in this vocabulary, and otherwise the ids are wrapped as the phrase's
    // token sequences.
    bias.encoder = [&tokenizer](std::string_view text) -> decoding::PhraseEncoding {
        auto ids = decoding::encode_phrase_bias_words(text, tokenizer.token_ids, "parakeet-ctc");
        if (!ids) return std::unexpected(std::move(ids.error()));
        if (!*ids) return std::optional<decoding::TokenSequences>{};
        return std::optional<decoding::TokenSequences>{decoding::TokenSequences{std::move(**ids)}};
    };
    return decoding::run_ctc_decode_on_actor<registry::CtcJobError>(
        kParakeetCtcDecodePolicy, rows, inputs, bias, [](decoding::CtcGreedyDecodeError e) { return e.to_string(); }, registry::ctc_policy_job_error,
        std::nullopt);
}

}  // namespace

std::expected<ParakeetRequestResult, registry::CtcJobError> run_parakeet_ctc_request(ParakeetCtcPreparedRuntime& runtime,
                                                                           std::span<const float> samples,
                                                                           const std::optional<std::vector<decoding::BiasPhrase>>& phrase_bias,
                                                                           bool word_timestamps, const decoding::CtcProgress& progress) {
    auto decoded = decode_parakeet_ctc_request(runtime, samples, phrase_bias, progress);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    ParakeetRequestResult out{std::move(decoded->text), {}};
    // Without word times the words stay empty and the token spans are not converted.
    if (!word_timestamps) return out;
    std::vector<parakeet::ParakeetTdtToken> timed;
    timed.reserve(decoded->token_spans.size());
    for (const auto& span : decoded->token_spans) timed.push_back({span.start_frame, span.end_frame, span.token_id, span.probability});
    // Samples are taken to be 16 kHz, so 40000 of them last 2.5 seconds; another rate would
    // stretch or shrink the word times. Over 50 frames that makes 0.05 seconds a frame, and a span
    // from frame 10 to 14 runs from 0.5 to 0.7 seconds.
    const float duration = static_cast<float>(samples.size()) / 16000.0f;
    auto words = parakeet::parakeet_timed_words(runtime.tokenizer, timed, duration, decoded->frame_count);
    // A timing failure fails the whole request, although the text has already been decoded.
    if (!words) return std::unexpected(std::move(words.error()));
    out.words = std::move(*words);
    return out;
}

}  // namespace vestral::models::parakeet_ctc
