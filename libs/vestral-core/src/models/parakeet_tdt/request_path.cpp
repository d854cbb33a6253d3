#include "models/parakeet_tdt/request_path.h"

#include <fmt/format.h>

#include <utility>

#include "models/fastconformer/encoder_graph.h"
#include "models/parakeet/encoder_builds.h"
#include "models/parakeet/encoder_weights.h"
#include "models/parakeet_tdt/weights.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::parakeet_tdt {

std::expected<ParakeetTdtPreparedRuntime, std::string> build_parakeet_tdt_prepared_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                           bool accelerated) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(metadata.error().message);
    auto config = parakeet::check_parakeet_tdt_metadata(*metadata);
    if (!config) return std::unexpected(config.error().to_string());
    auto tokenizer = parakeet::build_parakeet_tokenizer(parakeet::ParakeetVariant::Tdt, *metadata);
    if (!tokenizer) return std::unexpected(tokenizer.error());
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(reader.error().to_string());
    auto weights = parakeet::read_parakeet_tdt_encoder_weights(*reader, *config);
    if (!weights) return std::unexpected(weights.error().to_string());
    auto predictor = read_parakeet_tdt_predictor_weights(*reader, *config);
    if (!predictor) return std::unexpected(predictor.error().to_string());
    auto joint = read_parakeet_tdt_joint_weights(*reader, *config);
    if (!joint) return std::unexpected(joint.error().to_string());
    auto encoder = parakeet::build_tdt_encoder_runtime(*weights, *config, source, accelerated);
    if (!encoder) return std::unexpected(encoder.error().to_string());
    return ParakeetTdtPreparedRuntime{*config,           std::move(*tokenizer), parakeet::parakeet_mel_config(config->n_mels),
                                      std::move(*encoder), std::move(*predictor), std::move(*joint)};
}

std::expected<ParakeetTdtRequestResult, std::string> run_parakeet_tdt_request(ParakeetTdtPreparedRuntime& runtime,
                                                                              std::span<const float> samples, bool word_timestamps,
                                                                              const TdtCancelQuery& cancelled, const TdtProgress& progress) {
    auto mel = parakeet::parakeet_ctc_logmel(runtime.frontend, samples);
    if (!mel) return std::unexpected(mel.error().to_string());
    auto features = fastconformer::compute_fastconformer_encoder(*runtime.encoder, {mel->values, mel->n_frames, mel->n_mels});
    if (!features) return std::unexpected(features.error().to_string());
    if (features->width != runtime.config.joint_hidden) {
        return std::unexpected(
            fmt::format("parakeet-tdt encoder emitted joint width {}, metadata declares {}", features->width, runtime.config.joint_hidden));
    }
    auto tokens = decode_tdt_greedy_host(features->values, features->frames, runtime.config, runtime.predictor, runtime.joint, cancelled, progress);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    std::vector<std::uint32_t> ids;
    ids.reserve(tokens->size());
    for (const auto& t : *tokens) ids.push_back(t.token_id);
    auto text = parakeet::parakeet_token_text(runtime.tokenizer, ids);
    if (!text) return std::unexpected(std::move(text.error()));
    ParakeetTdtRequestResult out{std::move(*text), {}};
    if (!word_timestamps) return out;
    auto words = parakeet::parakeet_timed_words(runtime.tokenizer, *tokens, static_cast<float>(samples.size()) / 16000.0f, features->frames);
    if (!words) return std::unexpected(std::move(words.error()));
    out.words = std::move(*words);
    return out;
}

}  // namespace vestral::models::parakeet_tdt
