/*
 * Builds the encoder's runtime from a pack and quotes the host bytes that build takes. The build
 * opens the runner, reads four batch norm vectors for a layer, folds them into a scale and a
 * shift, and uploads the folded vectors once the tensors of every layer exist. Its steps report to
 * one FirstFailure, so a value taken from a step may be used only while nothing has failed. The
 * quote repeats the build's sizes in overflow-checked arithmetic, so a change to what the build
 * holds in host memory has to be made in both.
 */
#include "models/granite_speech/encoder/encoder_runtime.h"

#include <fmt/format.h>

#include <cmath>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using EncoderError = GraniteSpeechEncoderError;

namespace {

constexpr std::uint64_t kEncoderNodes = 16384;

// A folded vector held in host memory until the upload loop. It owns its values; the tensor
// belongs to the arena and the name is a string literal. The quote counts two of these per layer
// by sizeof.
struct FoldedUpload {
    std::vector<float> values;
    ggml_tensor* tensor;
    const char* name;
};

// The `inner` f32 values of `prefix`.`suffix`, converted from their stored type.
std::expected<std::vector<float>, EncoderError> read_granite_batch_norm_param(const GgufTensorReader& reader, const std::string& prefix, const char* suffix,
                                                                              std::uint64_t inner) {
    const std::string name = prefix + "." + suffix;
    // The folding loop indexes the result up to inner with no length test of its own, so it relies
    // on this shape.
    const std::uint64_t dims[] = {inner};
    return transform_error(read_gguf_tensor_values(reader, name, dims), [&](const auto& e) { return EncoderError::weight_read(name, e.to_string()); });
}

}  // namespace

std::expected<std::unique_ptr<GraniteSpeechEncoderRuntime>, EncoderError> build_granite_speech_encoder_runtime(const RuntimeSource& source,
                                                                                                    const GraniteSpeechEncoderMetadata& m,
                                                                                                    GraphBackendKind placement) {
    auto rt = std::make_unique<GraniteSpeechEncoderRuntime>();
    // The runner, the reader, the arena, then reads, tensors and uploads in order; the first failure decides.
    FirstFailure<EncoderError> built;
    open_granite_audio_runner(built, *rt, source, placement, kEncoderNodes);
    const auto reader =
        built.value([&] { return open_gguf_tensor_reader(source); }, [](const auto& e) { return EncoderError::weight_read("encoder.*", e.to_string()); });
    // The count covers the two tensors made per layer, with 16 to spare: 10 layers ask for 2 * 10
    // + 16 = 36.
    built.put(rt->arena, [&] { return create_static_tensor_arena_context(*rt->runner, graph_context_bytes(2 * m.num_layers + 16)); },
              EncoderError::at("batch_norm_static_tensor_arena"));

    const std::uint64_t inner = m.conv_expansion_factor * m.hidden_dim;
    std::vector<FoldedUpload> uploads;
    const auto folded_tensor = [&](const char* stage, const char* name) {
        return built.take([&] { return arena_new_tensor_1d_f32(*rt->arena, inner, name); }, EncoderError::at(stage));
    };
    for (std::uint64_t l = 0; built && l < m.num_layers; ++l) {
        const std::string prefix = fmt::format("encoder.layers.{}.conv.batch_norm", l);
        std::vector<float> params[4];
        const char* suffixes[] = {"weight", "bias", "running_mean", "running_var"};
        for (int p = 0; p < 4; ++p) params[p] = built.take([&] { return read_granite_batch_norm_param(*reader, prefix, suffixes[p], inner); });
        // After a failed read some of params hold no values, so the fold below must not index
        // them.
        if (!built) break;
        std::vector<float> scale(inner), shift(inner);
        for (std::uint64_t j = 0; j < inner; ++j) {
            // Batch norm computes weight * (x - mean) / sqrt(var + eps) + bias, which equals x *
            // scale + shift. With weight 2, bias 1, mean 3, var 4 and a negligible eps, scale is 1
            // and shift is 1 - 3 * 1 = -2, so x = 5 gives 3 either way. The shift uses the scale
            // just computed, so the two lines keep this order.
            scale[j] = params[0][j] / std::sqrt(params[3][j] + m.batch_norm_eps);
            shift[j] = params[1][j] - params[2][j] * scale[j];
        }
        ggml_tensor* scale_tensor = folded_tensor("batch_norm_scale_alloc", "granite_speech_bn_scale");
        ggml_tensor* shift_tensor = folded_tensor("batch_norm_bias_alloc", "granite_speech_bn_bias");
        rt->batch_norms.push_back({scale_tensor, shift_tensor});
        uploads.push_back({std::move(scale), scale_tensor, "granite_speech_bn_scale"});
        uploads.push_back({std::move(shift), shift_tensor, "granite_speech_bn_bias"});
    }
    for (const FoldedUpload& u : uploads) {
        built.take([&] { return upload_static_f32(*rt->arena, u.tensor, u.values, u.name); }, EncoderError::at("batch_norm_upload"));
    }
    return built.result(std::move(rt));
}

std::expected<GraniteEncoderQuote, std::string> quote_granite_encoder_handles(const GraniteSpeechEncoderMetadata& m) {
    std::uint64_t retained = 0, descriptors = 0, inner = 0, vectors = 0, folded = 0, peak = 0;
    FirstFailure<std::string> quote;
    // The builtins store a wrapped value on overflow and the later lines still compute with it;
    // the recorded failure keeps such numbers out of the result.
    quote.require(!__builtin_mul_overflow(m.num_layers, sizeof(GraniteBatchNormPair), &retained), "granite encoder handle quote overflowed");
    quote.require(!__builtin_mul_overflow(m.num_layers, 2 * sizeof(FoldedUpload), &descriptors), "granite encoder upload descriptor quote overflowed");
    // Two folded vectors per layer, plus four for the raw parameters, which live for one pass of
    // the build's loop. With 16 layers, expansion 2 and hidden size 1024, inner is 2048, vectors
    // is 36 and folded is 36 * 2048 * 4 = 294912 bytes.
    quote.require(!__builtin_mul_overflow(m.conv_expansion_factor, m.hidden_dim, &inner) && !__builtin_mul_overflow(m.num_layers, 2, &vectors) &&
                      !__builtin_add_overflow(vectors, 4, &vectors) && !__builtin_mul_overflow(vectors, inner, &folded) &&
                      !__builtin_mul_overflow(folded, 4, &folded),
                  "granite encoder BN construction quote overflowed");
    quote.require(!__builtin_add_overflow(descriptors, retained, &peak) && !__builtin_add_overflow(peak, folded, &peak),
                  "granite encoder construction peak quote overflowed");
    // The folded vectors and the upload list are locals of the build and end with it, so the
    // handle pairs alone count as retained.
    return std::move(quote).result(GraniteEncoderQuote{peak, retained});
}

}  // namespace vestral::models::granite_speech
