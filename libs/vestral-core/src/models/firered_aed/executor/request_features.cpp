/*
 * Turns a pack and one request's audio into checked inputs for the executor, and reports each
 * refusal as a FireRedAedExecutorError whose kind names the stage that failed. The pack model is
 * read first, since its feature width and CMVN vectors drive the feature step. The frame count
 * from that step is what the window check takes. Only the constant fbank object outlives a call.
 */
#include "models/firered_aed/executor/request_features.h"

#include <fmt/format.h>

#include "audio_frontend/fbank_frontend_error.h"
#include "models/firered_aed/encoder/encoder_graph.h"
#include "models/firered_aed/frontend/frontend.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_data.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::firered_aed {

namespace {

using XK = FireRedAedExecutorError::Kind;

std::unexpected<FireRedAedExecutorError> refused(XK kind, std::string message) { return std::unexpected(FireRedAedExecutorError{kind, std::move(message)}); }

}  // namespace

// The CMVN vectors are taken at whatever length the pack stores; apply_firered_cmvn later compares
// them with the feature width.
std::expected<FireRedAedPackModel, FireRedAedExecutorError> read_firered_aed_pack_model(const ggml_runtime::RuntimeSource& source) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return refused(XK::MetadataContract, metadata.error().message);
    auto config = read_firered_config(*metadata);
    if (!config) return refused(XK::MetadataContract, config.error().to_string());
    FireRedAedPackModel model{*config, {}, {}, {}};
    const auto* tokens = ggml_runtime::find_metadata_value<std::vector<std::string>>(*metadata, "tokenizer.ggml.tokens");
    if (!tokens) return refused(XK::Tokenizer, "pack missing tokenizer.ggml.tokens");
    // Copied, so the model keeps its tokens after the parsed metadata goes out of scope.
    model.tokens = *tokens;
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return refused(XK::Cmvn, reader.error().to_string());
    // Each slot points into the local model, so both vectors are filled in place before it is
    // returned.
    for (auto [name, slot] : {std::pair{"frontend.cmvn.neg_mean", &model.neg_mean}, std::pair{"frontend.cmvn.inv_stddev", &model.inv_stddev}}) {
        auto t = ggml_runtime::read_named_gguf_tensor(*reader, name);
        if (!t) return refused(XK::Cmvn, t.error().to_string());
        *slot = std::move(t->values);
    }
    return model;
}

std::expected<FireRedAedFeatures, FireRedAedExecutorError> firered_aed_request_features(const FireRedAedPackModel& model, const audio::AudioBuffer& audio) {
    auto mono = audio::audio_to_mono_at_rate(audio, 16000);
    if (!mono) {
        const audio::AudioError& e = mono.error();
        using AK = audio::AudioError::Kind;
        // A wrong sample rate is refused here, and any kind other than the two tested gets the
        // non-finite message.
        return refused(XK::Frontend, e.kind == AK::SampleRateMismatch ? fmt::format("firered-aed frontend requires 16000 Hz audio, got {} Hz", e.got)
                                     : e.kind == AK::Empty            ? std::string("firered-aed frontend received empty audio")
                                                                      : std::string("firered-aed frontend received non-finite samples"));
    }
    const auto samples = audio::audio_samples_slice(*mono);
    if (samples.size() < kFireRedAedMinimumSamples) {
        return refused(XK::Frontend, fmt::format("firered-aed audio too short: {} samples, at least {} needed", samples.size(), kFireRedAedMinimumSamples));
    }
    // Built on the first call that gets this far, then shared read-only by later calls; C++ makes
    // the initialisation thread-safe.
    static const audio_frontend::KaldiFbank fbank = audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_POVEY_OPTIONS);
    // Compared before the fbank is computed, so a pack of another width costs no feature work.
    if (model.config.feature_dim != fbank.options.n_mels) {
        return refused(XK::Frontend, fmt::format("firered-aed frontend makes {} features, the pack wants {}", fbank.options.n_mels, model.config.feature_dim));
    }
    auto frames = audio_frontend::compute_family_fbank(fbank, samples);
    if (!frames) return refused(XK::Frontend, "firered-aed frontend received non-finite samples");
    // Normalises the frames in place, so the buffer moved out below already holds the final
    // values.
    if (auto ok = apply_firered_cmvn(frames->values, frames->width, model.neg_mean, model.inv_stddev); !ok) {
        return refused(XK::Frontend, fmt_firered_frontend_error(ok.error()));
    }
    return FireRedAedFeatures{std::move(frames->values), frames->frames};
}

std::expected<void, FireRedAedExecutorError> check_firered_aed_window(const FireRedConfig& config, std::uint64_t frames, float seconds) {
    auto window = [&](std::string message) { return std::unexpected(FireRedAedExecutorError{XK::AudioWindow, std::move(message), {}, seconds}); };
    if (frames == 0) return window("firered-aed encoder requires at least one input frame");
    // Refuses the seven largest 64-bit counts, so adding six to an accepted count cannot wrap.
    if (frames >= ~std::uint64_t{0} - 6) return window("firered-aed encoder shape overflowed");
    // Halves pe_len rounding up, without the pe_len + 1 that could overflow: 9999 gives 4999 + 1 =
    // 5000 frames, shown below as about 200 s. A count equal to the capacity is accepted.
    const std::uint64_t n = firered_encoder_frames(frames), capacity = config.pe_len / 2 + config.pe_len % 2;
    if (n > capacity) {
        return window(fmt::format("encoder frame count {} exceeds this pack's positional-encoding capacity of {} frames (~{:.0f}s at 25 fps); this window "
                                  "should already be capped by longform slicing before reaching the executor",
                                  n, capacity, static_cast<float>(capacity) / 25.0f));
    }
    return {};
}

}  // namespace vestral::models::firered_aed
