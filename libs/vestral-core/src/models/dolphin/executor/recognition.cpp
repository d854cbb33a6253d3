/*
 * Turns one request's samples into text on a runtime that was prepared beforehand. The work is a
 * chain of steps hung on a single failure holder: pack metadata is read and checked first, then
 * the samples become normalised features, which pass through the encoder and the joint decode
 * before the winning ids are joined into text. Lambdas in the chain dereference what earlier steps
 * produced, so they rely on not being run once a step has failed. Alongside the error text, a flag
 * records whether the request itself caused the failure. The runtime's runner is shared by the
 * resident encoder and the decode, so one request must finish with it before the next begins.
 */
#include "models/dolphin/executor/recognition.h"

#include <fmt/format.h>

#include "audio_frontend/fbank_frontend_error.h"
#include "common/first_failure.h"
#include "decoding/spm_decode.h"
#include "models/dolphin/decoder/hotwords.h"
#include "models/dolphin/encoder/encoder.h"
#include "models/dolphin/frontend/frontend.h"
#include "models/dolphin/import/prompt.h"

namespace vestral::models::dolphin {

namespace {

// A key holding any type other than u32 gives nullopt, exactly as an absent key does, so the
// caller reports both as missing.
std::optional<std::uint32_t> u32_value(const ggml_runtime::GgufMetadata& m, const char* key) {
    auto it = m.values.find(key);
    if (it == m.values.end()) return std::nullopt;
    if (const auto* v = std::get_if<std::uint32_t>(&it->second.v)) return *v;
    return std::nullopt;
}

// The two schemes need different feature extractors, yet both return the same matrix type and the
// same error text style, so the caller never branches on the scheme again for features.
std::expected<audio_frontend::FeatureMatrix, std::string> features(DolphinLanguageScheme scheme, std::span<const float> samples) {
    if (scheme == DolphinLanguageScheme::Multilingual) {
        auto f = dolphin_logmel_features(dolphin_logmel_config(), samples);
        if (!f) return std::unexpected(fmt_dolphin_frontend_error(f.error()));
        return std::move(*f);
    }
    // Built on the first call that needs it and then shared by later calls and threads, which is
    // why it is const.
    static const audio_frontend::KaldiFbank fbank = audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_POVEY_OPTIONS);
    auto f = audio_frontend::compute_family_fbank(fbank, samples);
    if (!f) {
        using K = audio_frontend::FbankFrontendError::Kind;
        // Folds the fbank error into two kinds: too short stays too short, everything else becomes
        // a non-finite sample. The sample count is carried over because the too-short message
        // prints it.
        return std::unexpected(fmt_dolphin_frontend_error({.kind = f.error().kind == K::TooShort ? DolphinFrontendError::Kind::TooShort
                                                                                                 : DolphinFrontendError::Kind::NonFiniteSample,
                                                           .samples = f.error().samples}));
    }
    return std::move(*f);
}

}  // namespace

std::string dolphin_pieces_to_text(std::span<const std::uint32_t> ids, std::span<const std::string> vocabulary) {
    constexpr decoding::SpmDecodeOptions kDolphin{
        .piece_prefix_mode = true, .no_byte_fallback = true, .leading_space = static_cast<std::uint8_t>(decoding::SpmLeadingSpace::Keep)};
    return decoding::spm_decode_ids(ids, vocabulary, kDolphin);
}

// Runs in three stages, each closed by a check of the run: metadata, prompt and features; encoding
// with optional hotword biasing; then the joint decode. Plain dereferences such as frames->values
// stand after those checks, so a step moved across one may read an empty value.
std::expected<DolphinRecognition, DolphinRequestFailure> execute_dolphin_request(DolphinRuntime& rt, const ggml_runtime::GgufMetadata& metadata,
                                                                       std::span<const float> samples, float ctc_weight,
                                                                       const std::optional<std::string>& language,
                                                                       const std::optional<std::vector<std::string>>& hotwords,
                                                                       const std::function<bool()>& is_canceled, const DolphinProgress* progress) {
    auto tokens = metadata.values.find("tokenizer.ggml.tokens");
    // Points into the metadata rather than copying the list, so the metadata must outlive the
    // call. It is null when the key is absent or holds something other than a string array.
    const auto* vocabulary = tokens == metadata.values.end() ? nullptr : std::get_if<std::vector<std::string>>(&tokens->second.v);
    FirstFailure<std::string> run;
    bool refused = false;  // the request's language or hot words, not the pack, are at fault
    auto missing = [&](bool absent, const char* text) { run.refuse_if(absent, [text] { return std::string(text); }); };
    missing(!vocabulary, "dolphin pack is missing the 'tokenizer.ggml.tokens' vocab");
    auto scheme = run.value([&] { return parse_dolphin_language_scheme(metadata); });
    // An empty scheme compares unequal to any value, so this is false after a failed parse and
    // needs no dereference.
    const bool multilingual = scheme == DolphinLanguageScheme::Multilingual;
    auto prompt = run.value([&] { return multilingual ? build_dolphin_prompt_token_ids(*vocabulary, language) : build_dolphin_cn_dialect_prompt(*vocabulary, language); },
                            [&](const DolphinPromptError& e) {
                                // An unknown language is the caller's mistake; other prompt
                                // errors, such as a vocabulary that lacks a needed piece, leave
                                // the flag false and count against the pack.
                                refused = e.kind == DolphinPromptError::Kind::UnknownLanguage;
                                return (multilingual ? "dolphin multilingual decode prefix build failed: " : "dolphin decode prefix build failed: ") + e.to_string();
                            });
    const auto eos = u32_value(metadata, "dolphin.eos_token_id");
    missing(!eos, "dolphin pack is missing 'dolphin.eos_token_id'");
    const auto blank = u32_value(metadata, "ctc.blank_token_id");
    missing(!blank, "dolphin pack is missing 'ctc.blank_token_id'");
    // The config is read for its checks alone and the result is dropped. The callback answers a
    // tensor's length in values, or nothing when the weight set has no such tensor.
    run.then(
        [&] {
            return read_dolphin_config(metadata, [&](std::string_view n) -> std::optional<std::uint64_t> {
                if (auto v = lookup_dolphin_f32_tensor(*rt.weights, n)) return v->size();
                return std::nullopt;
            });
        },
        prefixed("dolphin runtime metadata contract failed: "));
    // Feature extraction waits until the metadata has been checked, so a bad pack is refused
    // before the audio is processed.
    auto frames = run.value([&] { return features(*scheme, samples); }, prefixed("dolphin frontend failed: "));
    const auto mean = lookup_dolphin_f32_tensor(*rt.weights, "encoder.global_cmvn.mean");
    missing(!mean, "dolphin pack is missing 'encoder.global_cmvn.mean'");
    const auto istd = lookup_dolphin_f32_tensor(*rt.weights, "encoder.global_cmvn.istd");
    missing(!istd, "dolphin pack is missing 'encoder.global_cmvn.istd'");
    // Rewrites the frames in place; the encoder below must see these normalised values, so this
    // has to come before either encoding path.
    run.then([&] { return apply_dolphin_global_cmvn(frames->values, frames->width, *mean, *istd); },
             [](const DolphinFrontendError& e) { return "dolphin global CMVN failed: " + fmt_dolphin_frontend_error(e); });
    if (!run) return std::unexpected(DolphinRequestFailure{std::move(run).failure().error(), refused});
    std::expected<DolphinEncoderOutput, DolphinEncoderError> encoded;
    // An utterance that fits the resident table reuses the prepared encoder. A longer one gets a
    // temporary encoder with a table of its own, at the cost of building its weights for this one
    // request.
    if (fits_resident_position_table(rt.encoder->capacity, frames->frames)) {
        encoded = build_dolphin_encoder_graph(*rt.runner, *rt.encoder, frames->values, frames->frames);
        // Released whether or not the encode worked, because the runner lives on for the decode
        // and later requests. The one-shot path needs no such step, since its runner ends with the
        // call.
        auto released = ggml_runtime::release_runner_scheduler(*rt.runner);
        // A release failure is reported only when the encode succeeded, so it cannot hide the
        // encoder's own error.
        if (encoded && !released) {
            encoded = std::unexpected(DolphinEncoderError{DolphinEncoderError::Backend{"release_transient_scheduler_working_set", released.error().to_string()}});
        }
    } else {
        encoded = encode_with_oneshot_encoder(rt, frames->values, frames->frames);
    }
    run.refuse_if(!encoded, [&] { return "dolphin encoder graph failed: " + encoded.error().to_string(); });
    // Hotwords bias only what the rescoring reads; the CTC head keeps the plain rows.
    std::vector<float> biased;
    // Absent and empty hotword lists are treated alike: biasing is skipped and both readers get
    // the plain rows.
    if (run && hotwords && !hotwords->empty()) {
        const auto ids = tokenize_dolphin_hotwords(*hotwords, *vocabulary);
        auto rows = run.value([&] { return embed_dolphin_hotwords(*rt.weights, ids, vocabulary->size(), rt.placement); },
                              [&](const DolphinHotwordContextError& e) {
                                  // The embedding step itself says whether the hot words were at
                                  // fault, for example as opposed to the pack's context module.
                                  refused = e.request_refused;
                                  return "dolphin hotword context embedding failed: " + e.to_string();
                              });
        auto fused = run.value([&] { return bias_dolphin_encoder_output(*rt.weights, encoded->rows, encoded->frames, *rows, rt.placement); },
                               prefixed("dolphin hotword biasing fusion failed: "));
        // After a failure this is an empty vector, but the check below returns before it could be
        // taken for "no hotwords".
        biased = std::move(fused).value_or(std::vector<float>{});
    }
    if (!run) return std::unexpected(DolphinRequestFailure{std::move(run).failure().error(), refused});
    // Both choices are views, so encoded and biased must stay alive and unmoved until the decode
    // returns.
    const std::span<const float> rescoring = biased.empty() ? std::span<const float>(encoded->rows) : std::span<const float>(biased);
    const DolphinJointDecodeOptions options{{prompt->ids.begin(), prompt->ids.end()}, 10, ctc_weight, *eos, *blank};
    auto decoded = run.value([&] { return run_dolphin_joint_decode(*rt.runner, *rt.head, *rt.decoder, encoded->rows, rescoring, encoded->frames, options, is_canceled, progress); },
                             prefixed("dolphin joint decode failed: "));
    // The language and hot words have already been accepted here, so request_refused keeps its
    // default of false.
    if (!run) return std::unexpected(DolphinRequestFailure{std::move(run).failure().error()});
    return DolphinRecognition{dolphin_pieces_to_text(decoded->best_ids, *vocabulary), prompt->language};
}

}  // namespace vestral::models::dolphin
