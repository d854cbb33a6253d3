#include "models/dolphin/executor/runtime.h"

#include <fmt/format.h>

#include "execution/request_inputs.h"
#include "ggml_runtime/thread_graph_state.h"
#include "models/dolphin/encoder/subsampling.h"
#include "models/dolphin/runtime/arena_loader.h"

namespace vestral::models::dolphin {

namespace {

constexpr std::uint64_t kNodes = 16384;

std::expected<ggml_runtime::GgmlGraphRunner, std::string> new_runner(ggml_runtime::GraphBackendKind placement) {
    auto runner = new_dolphin_graph_runner(placement, kNodes);
    if (!runner) return std::unexpected(runner.error().to_string());
    return std::move(*runner);
}

}  // namespace

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> quote_dolphin_prepared_runtime(const DolphinConfig& c, DolphinLanguageScheme scheme) {
    constexpr std::uint64_t kEncoderBlockBytes = sizeof(DolphinEncoderBlock), kDecoderLayerBytes = sizeof(DolphinDecoderLayer), kDescriptorBytes = 48;
    const bool multilingual = scheme == DolphinLanguageScheme::Multilingual;
    std::uint64_t enc_handles = 0, enc_descriptors = 0, table = 0, dec_handles = 0, dec_descriptors = 0;
    if (__builtin_mul_overflow(c.encoder_n_layers, kEncoderBlockBytes, &enc_handles)) return std::unexpected("dolphin encoder block handle quote overflowed");
    if (__builtin_mul_overflow(c.encoder_n_layers, 41, &enc_descriptors) || __builtin_add_overflow(enc_descriptors, multilingual ? 8 : 9, &enc_descriptors) ||
        __builtin_mul_overflow(enc_descriptors, kDescriptorBytes, &enc_descriptors)) {
        return std::unexpected("dolphin encoder upload descriptor quote overflowed");
    }
    if (multilingual) {
        // The relative table is computed on the host before its upload.
        const std::uint64_t rows = 2 * std::max<std::uint64_t>(c.encoder_max_ctx, 1) - 1;
        if (c.encoder_max_ctx >= (std::uint64_t{1} << 62) || __builtin_mul_overflow(rows, c.encoder_d_model, &table) || table > (std::uint64_t{1} << 62) - 1 ||
            __builtin_mul_overflow(table, 4, &table)) {
            return std::unexpected("dolphin encoder relative-position quote overflowed");
        }
    }
    std::uint64_t enc_construction = 0;
    if (__builtin_add_overflow(table, enc_descriptors, &enc_construction) || __builtin_add_overflow(enc_construction, enc_handles, &enc_construction)) {
        return std::unexpected("dolphin encoder construction quote overflowed");
    }
    if (__builtin_mul_overflow(c.decoder_n_layers, kDecoderLayerBytes, &dec_handles)) return std::unexpected("dolphin decoder layer handle quote overflowed");
    if (__builtin_mul_overflow(c.decoder_n_layers, 26, &dec_descriptors) || __builtin_add_overflow(dec_descriptors, 6, &dec_descriptors) ||
        __builtin_mul_overflow(dec_descriptors, kDescriptorBytes, &dec_descriptors)) {
        return std::unexpected("dolphin decoder upload descriptor quote overflowed");
    }
    std::uint64_t dec_construction = 0, retained = 0, dec_peak = 0;
    if (__builtin_add_overflow(dec_descriptors, dec_handles, &dec_construction)) return std::unexpected("dolphin decoder construction quote overflowed");
    if (__builtin_add_overflow(enc_handles, dec_handles, &retained)) return std::unexpected("dolphin prepared retained quote overflowed");
    if (__builtin_add_overflow(dec_construction, enc_handles, &dec_peak)) return std::unexpected("dolphin decoder construction peak overflowed");
    return std::pair{std::max({enc_construction, dec_peak, retained}), retained};
}

DolphinEncoderGeometry dolphin_encoder_geometry(const DolphinConfig& c, DolphinLanguageScheme scheme) {
    return {c.encoder_d_model,      c.encoder_n_heads,      c.encoder_head_dim, c.encoder_ffn_dim,     c.encoder_cgmlp_units,
            c.encoder_cgmlp_kernel, c.encoder_merge_kernel, c.encoder_n_layers, c.encoder_feature_dim, c.encoder_max_ctx,
            1e-5f,                  scheme == DolphinLanguageScheme::Multilingual};
}

DolphinDecoderGeometry dolphin_decoder_geometry(const DolphinConfig& c) {
    return {c.encoder_d_model, c.decoder_n_heads, c.encoder_d_model / c.decoder_n_heads, c.decoder_ffn_dim, c.decoder_n_layers, c.vocab_size,
            c.decoder_max_ctx, 1e-5f};
}

std::expected<std::unique_ptr<DolphinRuntime>, std::string> build_dolphin_runtime(std::shared_ptr<const DolphinRuntimeWeights> weights,
                                                                                const ggml_runtime::GgufMetadata& metadata,
                                                                                ggml_runtime::GraphBackendKind placement) {
    auto rt = std::make_unique<DolphinRuntime>();
    auto scheme = parse_dolphin_language_scheme(metadata);
    if (!scheme) return std::unexpected(scheme.error());
    auto config = read_dolphin_config(metadata, [&](std::string_view n) -> std::optional<std::uint64_t> {
        if (auto v = lookup_dolphin_f32_tensor(*weights, n)) return v->size();
        return std::nullopt;
    });
    if (!config) return std::unexpected(fmt::format("dolphin runtime metadata contract failed: {}", config.error().to_string()));
    rt->weights = std::move(weights);
    rt->config = *config;
    rt->scheme = *scheme;
    rt->placement = placement;
    auto runner = new_runner(placement);
    if (!runner) return std::unexpected(fmt::format("dolphin encoder runtime build failed: dolphin encoder GGML backend failed at runner_init: {}", runner.error()));
    rt->runner.emplace(std::move(*runner));
    const DolphinEncoderGeometry eg = dolphin_encoder_geometry(*config, *scheme);
    auto encoder = build_dolphin_encoder_weights(*rt->runner, eg, *rt->weights, eg.max_ctx);
    if (!encoder) return std::unexpected(fmt::format("dolphin encoder runtime build failed: {}", encoder.error().to_string()));
    rt->encoder.emplace(std::move(*encoder));
    auto head = build_dolphin_ctc_head(*rt->runner, *rt->weights, config->encoder_d_model, config->vocab_size);
    if (!head) return std::unexpected(fmt::format("dolphin ctc head runtime build failed: {}", head.error().to_string()));
    rt->head.emplace(std::move(*head));
    const ggml_runtime::LaneDevice lane = execution::current_request_inputs().graph_backend;
    const auto* pin = std::get_if<ggml_runtime::ExactDevicePin>(&lane);
    const bool vulkan = pin && pin->provider == ggml_runtime::BackendProvider::Vulkan;
    std::optional<std::int32_t> output_type;
    if (auto native = lookup_dolphin_native_tensor(*rt->weights, "decoder.output_layer.weight")) output_type = native->ggml_type;
    auto decoder = build_dolphin_decoder_weights(*rt->runner, dolphin_decoder_geometry(*config), *rt->weights, dolphin_decoder_f32_precision(vulkan, output_type));
    if (!decoder) return std::unexpected(fmt::format("dolphin rescore runtime build failed: {}", decoder.error().to_string()));
    rt->decoder.emplace(std::move(*decoder));
    return rt;
}

std::expected<DolphinEncoderOutput, DolphinEncoderError> encode_with_oneshot_encoder(const DolphinRuntime& rt, std::span<const float> features,
                                                                                   std::uint64_t n_frames) {
    const DolphinEncoderGeometry& g = rt.encoder->geometry;
    if (features.size() != n_frames * g.feature_dim) {
        return std::unexpected(DolphinEncoderError{DolphinEncoderError::Shape{
            fmt::format("features has {} values, expected {}x{}", features.size(), n_frames, g.feature_dim)}});
    }
    auto frames = subsampled_frame_count(n_frames);
    if (!frames) return std::unexpected(DolphinEncoderError{DolphinEncoderError::Shape{frames.error()}});
    auto runner = new_runner(rt.placement);
    if (!runner) return std::unexpected(DolphinEncoderError{DolphinEncoderError::Backend{"runner_init", runner.error()}});
    std::optional<DolphinEncoderWeights> encoder;
    auto built = build_dolphin_encoder_weights(*runner, g, *rt.weights, *frames);
    if (!built) return std::unexpected(built.error());
    encoder.emplace(std::move(*built));
    auto out = build_dolphin_encoder_graph(*runner, *encoder, features, n_frames);
    encoder.reset();  // the arena before its runner
    return out;
}

}  // namespace vestral::models::dolphin
