/*
 * Runs one utterance's feature rows through the SAN-M encoder as a single graph and returns the
 * hidden rows. The input is checked against the runtime's geometry, the graph is built over the
 * weights already placed in the runtime, and the result is read back with the same number of rows
 * at d_model width. Layer outputs are collected along the way only if the caller passes a place
 * for them.
 */
#include "models/funasr_nano/encoder/encoder_graph.h"

#include <fmt/format.h>

#include <utility>

#include "nn/graph_run.h"
#include "nn/sanm.h"

namespace vestral::models::funasr_nano {

using namespace ggml_runtime;
using EE = FunasrNanoEncoderError;

namespace {

constexpr float kNormEps = 1e-5f;

// The input rows against the geometry: the hidden state's value count, or the refusal.
std::expected<std::uint64_t, EE> check_encoder_rows(const FunasrNanoEncoderGeometry& geo, std::span<const float> data, std::uint64_t rows,
                                                    std::uint64_t cols) {
    std::uint64_t count = 0;
    // The feature width must match exactly, as the first layer's weights are shaped for it. The
    // overflow test precedes the size comparison so that a wrapped product can't match.
    if (cols != geo.feature_dim || __builtin_mul_overflow(rows, cols, &count) || count != data.size()) {
        return std::unexpected(EE::shape(fmt::format("encoder input {}x{} does not match feature dim {}", rows, cols, geo.feature_dim)));
    }
    std::uint64_t out_count = 0;
    if (__builtin_mul_overflow(rows, geo.d_model, &out_count)) return std::unexpected(EE::shape("hidden state overflow"));
    return out_count;
}

}  // namespace

std::expected<EncoderHiddenStates, FunasrNanoEncoderError> run_funasr_nano_encoder_graph(FunasrNanoEncoderRuntime& rt, std::span<const float> data,
                                                                                       std::uint64_t rows, std::uint64_t cols,
                                                                                       std::vector<std::vector<float>>* layer_states) {
    const FunasrNanoEncoderGeometry& geo = rt.geometry;
    const auto out_count = check_encoder_rows(geo, data, rows, cols);
    if (!out_count) return std::unexpected(out_count.error());
    const nn::SanmBlockConfig config{geo.d_model, 0, geo.n_heads, geo.head_dim, rows, geo.fsmn_kernel, kNormEps, false};
    auto computed = nn::read_back_once(*rt.runner, {"set_output_hidden", "set_output_hidden", "prepare_outputs"}, [&](nn::GraphBuilder& b) {
        ggml_tensor* input = nn::declare_input(b, GGML_TYPE_F32, {cols, rows}, "funasr_nano_input", "new_input", "set_input");
        // The hidden rows, then each layer's output when asked for.
        nn::ReadBackGraph io{{nullptr, *out_count}, {}, *out_count, {{input, data, "funasr_nano_input", "upload_input"}}};
        // The result starts as a null tensor because io must exist first: the encoder appends to
        // io.taps while it builds the layers. Each tap is read back with the same value count as
        // the result, rows × d_model.
        io.result.tensor = nn::sanm_encoder(b, input, config, rt.sanm, layer_states ? &io.taps : nullptr);
        return io;
    });
    if (!computed) return std::unexpected(nn::stage_error<EE>(computed.error()));
    // Reached only after a successful run, so a failure leaves the caller's vector as it was.
    if (layer_states) *layer_states = std::move(computed->taps);
    return EncoderHiddenStates{std::move(computed->result), rows, geo.d_model};
}

}  // namespace vestral::models::funasr_nano
