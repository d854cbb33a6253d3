/*
 * Builds the long-lived runtime that requests reuse, estimates the host memory such a build takes,
 * and encodes utterances too long for the resident position table. The metadata is turned into a
 * config, the config into encoder and decoder geometries, and these drive the weight builders, all
 * on one runner. The long-utterance path borrows the prepared encoder's geometry and the shared
 * weights but makes its own runner and position table, leaving the resident ones untouched. The
 * quote mirrors the build order, encoder first and decoder second, so a change in that order or in
 * what is kept between the two must be carried into its sums.
 */
#include "models/dolphin/executor/runtime.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "execution/request_inputs.h"
#include "ggml_runtime/thread_graph_state.h"
#include "models/dolphin/encoder/encoder.h"
#include "models/dolphin/runtime/arena_loader.h"

namespace vestral::models::dolphin {

namespace {

// Given to the resident runner and to each one-shot runner alike.
constexpr std::uint64_t kNodes = 16384;

// Reduces the runner's error to text so that each caller can wrap it its own way: a prefix in the
// build, a backend error in the one-shot encode.
std::expected<ggml_runtime::GgmlGraphRunner, std::string> new_runner(ggml_runtime::GraphBackendKind placement) {
    auto runner = new_dolphin_graph_runner(placement, kNodes);
    if (!runner) return std::unexpected(runner.error().to_string());
    return std::move(*runner);
}

}  // namespace

// Adds up handles (one struct per layer), 48-byte upload descriptors and, for multilingual packs,
// the host-side relative table. The overflow builtins store a wrapped value when they report
// overflow and the later sums still run on it, but the refusal is already recorded, so no wrapped
// number is returned.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> quote_dolphin_prepared_runtime(const DolphinConfig& c, DolphinLanguageScheme scheme) {
    constexpr std::uint64_t kEncoderBlockBytes = sizeof(DolphinEncoderBlock), kDecoderLayerBytes = sizeof(DolphinDecoderLayer), kDescriptorBytes = 48;
    const bool multilingual = scheme == DolphinLanguageScheme::Multilingual;
    std::uint64_t enc_handles = 0, enc_descriptors = 0, table = 0, dec_handles = 0, dec_descriptors = 0;
    FirstFailure<std::string> run;
    auto refuse_if = [&](bool overflowed, const char* text) { run.refuse_if(overflowed, [text] { return std::string(text); }); };
    refuse_if(__builtin_mul_overflow(c.encoder_n_layers, kEncoderBlockBytes, &enc_handles), "dolphin encoder block handle quote overflowed");
    // With 12 layers: 12 * 41 = 492, plus 9 is 501, times 48 is 24048 bytes; a multilingual pack
    // adds 8 instead and gets 24000. The || chain stops at the first overflow.
    refuse_if(__builtin_mul_overflow(c.encoder_n_layers, 41, &enc_descriptors) || __builtin_add_overflow(enc_descriptors, multilingual ? 8 : 9, &enc_descriptors) ||
                  __builtin_mul_overflow(enc_descriptors, kDescriptorBytes, &enc_descriptors),
              "dolphin encoder upload descriptor quote overflowed");
    if (multilingual) {
        // The relative table is computed on the host before its upload.
        const std::uint64_t rows = 2 * std::max<std::uint64_t>(c.encoder_max_ctx, 1) - 1;
        // A context below 2^62 keeps the doubling above from wrapping, and a table of 2^62 values
        // would reach 2^64 bytes, one past the range.
        refuse_if(c.encoder_max_ctx >= (std::uint64_t{1} << 62) || __builtin_mul_overflow(rows, c.encoder_d_model, &table) || table > (std::uint64_t{1} << 62) - 1 ||
                      __builtin_mul_overflow(table, 4, &table),
                  "dolphin encoder relative-position quote overflowed");
    }
    std::uint64_t enc_construction = 0;
    refuse_if(__builtin_add_overflow(table, enc_descriptors, &enc_construction) || __builtin_add_overflow(enc_construction, enc_handles, &enc_construction),
              "dolphin encoder construction quote overflowed");
    refuse_if(__builtin_mul_overflow(c.decoder_n_layers, kDecoderLayerBytes, &dec_handles), "dolphin decoder layer handle quote overflowed");
    // With 6 layers: 6 * 26 = 156, plus 6 is 162, times 48 is 7776 bytes.
    refuse_if(__builtin_mul_overflow(c.decoder_n_layers, 26, &dec_descriptors) || __builtin_add_overflow(dec_descriptors, 6, &dec_descriptors) ||
                  __builtin_mul_overflow(dec_descriptors, kDescriptorBytes, &dec_descriptors),
              "dolphin decoder upload descriptor quote overflowed");
    std::uint64_t dec_construction = 0, retained = 0, dec_peak = 0;
    refuse_if(__builtin_add_overflow(dec_descriptors, dec_handles, &dec_construction), "dolphin decoder construction quote overflowed");
    refuse_if(__builtin_add_overflow(enc_handles, dec_handles, &retained), "dolphin prepared retained quote overflowed");
    // While the decoder is built the encoder's handles are already held, so they count towards
    // this peak; the encoder's table and descriptors are gone by then.
    refuse_if(__builtin_add_overflow(dec_construction, enc_handles, &dec_peak), "dolphin decoder construction peak overflowed");
    // Say the table is 1000, the encoder's descriptors 200 and handles 100, the decoder's 80 and
    // 60. The encoder stage takes 1300, the decoder stage 80 + 60 + 100 = 240, and 160 is kept, so
    // the quote is (1300, 160).
    return std::move(run).result([&] { return std::pair{std::max({enc_construction, dec_peak, retained}), retained}; });
}

DolphinEncoderGeometry dolphin_encoder_geometry(const DolphinConfig& c, DolphinLanguageScheme scheme) {
    // Filled by position, so the order here must follow the fields of DolphinEncoderGeometry; many
    // neighbours share a type and a swap would still compile.
    return {c.encoder_d_model,      c.encoder_n_heads,      c.encoder_head_dim, c.encoder_ffn_dim,     c.encoder_cgmlp_units,
            c.encoder_cgmlp_kernel, c.encoder_merge_kernel, c.encoder_n_layers, c.encoder_feature_dim, c.encoder_max_ctx,
            1e-5f,                  scheme == DolphinLanguageScheme::Multilingual};
}

// The decoder has no width of its own in the config and uses the encoder's; the import refuses
// checkpoints where the two differ. Head width is the quotient, such as 512 / 8 = 64, so
// decoder_n_heads must not be zero.
DolphinDecoderGeometry dolphin_decoder_geometry(const DolphinConfig& c) {
    return {c.encoder_d_model, c.decoder_n_heads, c.encoder_d_model / c.decoder_n_heads, c.decoder_ffn_dim, c.decoder_n_layers, c.vocab_size,
            c.decoder_max_ctx, 1e-5f};
}

std::expected<std::unique_ptr<DolphinRuntime>, std::string> build_dolphin_runtime(std::shared_ptr<const DolphinRuntimeWeights> weights,
                                                                                const ggml_runtime::GgufMetadata& metadata,
                                                                                ggml_runtime::GraphBackendKind placement) {
    auto rt = std::make_unique<DolphinRuntime>();
    FirstFailure<std::string> run;
    auto scheme = run.value([&] { return parse_dolphin_language_scheme(metadata); });
    auto config = run.value(
        [&] {
            return read_dolphin_config(metadata, [&](std::string_view n) -> std::optional<std::uint64_t> {
                if (auto v = lookup_dolphin_f32_tensor(*weights, n)) return v->size();
                return std::nullopt;
            });
        },
        prefixed("dolphin runtime metadata contract failed: "));
    run.put(rt->runner, [&] { return new_runner(placement); }, prefixed("dolphin encoder runtime build failed: dolphin encoder GGML backend failed at runner_init: "));
    // The lines below dereference config and scheme outside the run, so a failure must leave here.
    if (!run) return std::move(run).failure();
    // The parameter is empty from here on. The config callback above reads through it and has
    // already run; later steps must go through rt->weights.
    rt->weights = std::move(weights);
    rt->config = *config;
    rt->scheme = *scheme;
    rt->placement = placement;
    const DolphinEncoderGeometry eg = dolphin_encoder_geometry(*config, *scheme);
    // The resident table gets the full eg.max_ctx positions, which sets the longest utterance this
    // encoder can serve.
    run.put(rt->encoder, [&] { return build_dolphin_encoder_weights(*rt->runner, eg, *rt->weights, eg.max_ctx); }, prefixed("dolphin encoder runtime build failed: "));
    run.put(rt->head, [&] { return build_dolphin_ctc_head(*rt->runner, *rt->weights, config->encoder_d_model, config->vocab_size); },
            prefixed("dolphin ctc head runtime build failed: "));
    // The device comes from the current request inputs and not from an argument, so the caller
    // must have these in place before building. A lane that is not an exact pin counts as not
    // Vulkan.
    const ggml_runtime::LaneDevice lane = execution::current_request_inputs().graph_backend;
    const auto* pin = std::get_if<ggml_runtime::ExactDevicePin>(&lane);
    const bool vulkan = pin && pin->provider == ggml_runtime::BackendProvider::Vulkan;
    std::optional<std::int32_t> output_type;
    // Stays empty when the output layer has no native tensor; the precision choice receives that
    // absence as one of its inputs.
    if (auto native = lookup_dolphin_native_tensor(*rt->weights, "decoder.output_layer.weight")) output_type = native->ggml_type;
    const auto precision = dolphin_decoder_f32_precision(vulkan, output_type);
    run.put(rt->decoder, [&] { return build_dolphin_decoder_weights(*rt->runner, dolphin_decoder_geometry(*config), *rt->weights, precision); },
            prefixed("dolphin rescore runtime build failed: "));
    return std::move(run).result([&] { return std::move(rt); });
}

std::expected<DolphinEncoderOutput, DolphinEncoderError> encode_with_oneshot_encoder(const DolphinRuntime& rt, std::span<const float> features,
                                                                                   std::uint64_t n_frames) {
    // Using the prepared encoder's geometry keeps the model identical; the number of positions in
    // the table is what differs.
    const DolphinEncoderGeometry& g = rt.encoder->geometry;
    FirstFailure<DolphinEncoderError> run;
    // The features must be exactly n_frames rows: 100 frames of 80 values need 8000.
    run.refuse_if(features.size() != n_frames * g.feature_dim, [&] {
        return DolphinEncoderError{DolphinEncoderError::Shape{fmt::format("features has {} values, expected {}x{}", features.size(), n_frames, g.feature_dim)}};
    });
    // The encoder's positions count frames after subsampling, so the table is sized by that number
    // and not by n_frames.
    auto frames = run.value([&] { return subsampled_frame_count(n_frames); }, [](std::string e) { return DolphinEncoderError{DolphinEncoderError::Shape{std::move(e)}}; });
    auto runner = run.value([&] { return new_runner(rt.placement); }, [](std::string e) { return DolphinEncoderError{DolphinEncoderError::Backend{"runner_init", std::move(e)}}; });
    std::optional<DolphinEncoderWeights> encoder = run.value([&] { return build_dolphin_encoder_weights(*runner, g, *rt.weights, *frames); });
    if (!run) return std::move(run).failure();
    // The result outlives both the encoder and the runner made here, so it must not point into
    // either of them.
    auto out = build_dolphin_encoder_graph(*runner, *encoder, features, n_frames);
    encoder.reset();  // the arena before its runner
    return out;
}

}  // namespace vestral::models::dolphin
