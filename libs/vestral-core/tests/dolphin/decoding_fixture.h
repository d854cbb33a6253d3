/*
 * Opens a pack file, turns its tensors into a host weight set and derives the configuration,
 * vocabulary and encoder geometry from its metadata. The derived fixture then builds a CTC head
 * and a decoder from those weights on its own CPU runner, so the base part must be complete first.
 * Its decode options join a prompt, built from the pack's vocabulary and a language, with the
 * pack's end and blank ids. Each step that can fail is reported as a test failure at the point
 * where it fails.
 */
#pragma once
// An imported pack's host weight set, configuration and vocabulary, a CPU runner, and the CTC head
// and decoder built on it.
#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "ggml_runtime/runner_options.h"
#include "models/dolphin/decoder/joint_decode.h"
#include "models/dolphin/encoder/encoder.h"
#include "models/dolphin/import/pack_config.h"
#include "models/dolphin/import/prompt.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::dolphin::test {

struct LoadedPack {
    // Takes the shared imported pack of the scheme; the two-argument form loads a pack that a test
    // has written itself, such as a quantized or a wider one.
    explicit LoadedPack(DolphinLanguageScheme scheme) : LoadedPack(scheme, imported_pack(scheme)) {}
    LoadedPack(DolphinLanguageScheme scheme, const std::filesystem::path& path) : scheme(scheme) {
        auto source = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(source);
        auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
        EXPECT_TRUE(reader);
        auto built = build_dolphin_runtime_weights(*reader);
        EXPECT_TRUE(built) << (built ? "" : built.error());
        weights = std::move(*built);
        auto m = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
        // The reader asks for a tensor's value count by name, and the callback answers from the
        // weights member. That member must therefore be filled before this call, or every lookup
        // would find nothing.
        auto c = read_dolphin_config(*m, [&](std::string_view n) -> std::optional<std::uint64_t> {
            if (auto v = lookup_dolphin_f32_tensor(weights, n)) return v->size();
            return std::nullopt;
        });
        EXPECT_TRUE(c);
        config = *c;
        metadata = *m;
        // A missing tokens entry throws here, and so does one that is not a list of strings.
        vocabulary = std::get<std::vector<std::string>>(m->values.at("tokenizer.ggml.tokens").v);
        // The values are matched to the geometry's fields by position alone, so their order must
        // follow the struct's. The last one is true only for the multilingual scheme.
        geometry = {config.encoder_d_model,   config.encoder_n_heads, config.encoder_head_dim, config.encoder_ffn_dim, config.encoder_cgmlp_units,
                    config.encoder_cgmlp_kernel, config.encoder_merge_kernel, config.encoder_n_layers, config.encoder_feature_dim,
                    config.encoder_max_ctx,   1e-5f,                  scheme == DolphinLanguageScheme::Multilingual};
    }
    DolphinLanguageScheme scheme;
    DolphinRuntimeWeights weights;
    DolphinConfig config;
    ggml_runtime::GgufMetadata metadata;
    std::vector<std::string> vocabulary;
    DolphinEncoderGeometry geometry;
};

// The node count is given twice, in the options and to the call after it; change both together.
inline ggml_runtime::GgmlGraphRunner cpu_runner() {
    auto options = ggml_runtime::resolved_runner_options(ggml_runtime::GraphBackendKind::Cpu, {});
    options.node_capacity = 16384;
    ggml_runtime::graph_context_bytes_stored(options, 16384);
    auto runner = ggml_runtime::init_graph_runner_backend(options);
    EXPECT_TRUE(runner);
    return std::move(*runner);
}

struct DecodingPack : LoadedPack {
    explicit DecodingPack(DolphinLanguageScheme scheme) : DecodingPack(scheme, imported_pack(scheme)) {}
    // The base constructor runs first, so the weights and the configuration are ready when the
    // head and the decoder are built in the body.
    DecodingPack(DolphinLanguageScheme scheme, const std::filesystem::path& path) : LoadedPack(scheme, path), runner(cpu_runner()) {
        auto h = build_dolphin_ctc_head(runner, weights, config.encoder_d_model, config.vocab_size);
        EXPECT_TRUE(h) << (h ? "" : h.error().to_string());
        head.emplace(std::move(*h));
        // The decoder works at the encoder's width, and its head width is that width divided by
        // its own head count, in whole numbers.
        const DolphinDecoderGeometry g{config.encoder_d_model, config.decoder_n_heads, config.encoder_d_model / config.decoder_n_heads,
                                       config.decoder_ffn_dim, config.decoder_n_layers, config.vocab_size, config.decoder_max_ctx};
        auto d = build_dolphin_decoder_weights(runner, g, weights, false);
        EXPECT_TRUE(d) << (d ? "" : d.error().to_string());
        decoder.emplace(std::move(*d));
    }
    DolphinJointDecodeOptions options(const std::string& language) const {
        auto prompt = scheme == DolphinLanguageScheme::Multilingual ? build_dolphin_prompt_token_ids(vocabulary, language)
                                                                    : build_dolphin_cn_dialect_prompt(vocabulary, language);
        EXPECT_TRUE(prompt);
        return {{prompt->ids.begin(), prompt->ids.end()}, 10, 0.0f, config.eos_token_id, config.blank_token_id};
    }
    // Declared before the head and the decoder, so it is destroyed after both of them.
    ggml_runtime::GgmlGraphRunner runner;
    std::optional<DolphinCtcHead> head;
    std::optional<DolphinDecoderWeights> decoder;
};

}  // namespace vestral::models::dolphin::test
