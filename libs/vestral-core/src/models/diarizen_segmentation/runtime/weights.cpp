/*
 * Reads a pack's metadata and tensors, checks them, and folds ahead of time what the graph would
 * otherwise compute on every run. read_diarizen_weights collects the window, the configuration and
 * the tensors, then passes them to prepare_diarizen_weights, which also serves callers that
 * already hold tensors. There the shape check comes first, because the folds index the raw values
 * without bounds checks of their own. The folded results are stored beside the original tensors,
 * one entry per layer.
 */
#include "models/diarizen_segmentation/runtime/weights.h"

#include <fmt/format.h>

#include <cmath>

#include "common/first_failure.h"
#include "json/record.h"
#include "models/diarizen_segmentation/import/tensor_table.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/pack_metadata.h"

namespace vestral::models::diarizen_segmentation {
namespace {

using speaker_packs::DiariZenError;
using K = DiariZenError::Kind;

// A window far longer than the published one would hold an unbounded graph.
constexpr std::uint64_t kMaxWindowSamples = 30 * kSampleRate;
constexpr std::string_view kConfigKey = "diarizen.wavlm_config_json";
constexpr std::string_view kWindowKey = "diarizen.window_samples";

DiariZenError pack_read(std::string text) { return {K::PackRead, fmt::format("could not read DiariZen pack: {}", text)}; }

const std::vector<float>& values(const speaker_packs::EmbedderWeights& t, const std::string& name) { return t.at(name).values; }

// The gate's eight outputs are two groups of four, each summed: the sums of their rows.
FoldedGate fold_gate(const speaker_packs::EmbedderWeights& t, const std::string& attention, std::uint64_t head_dim, std::uint64_t width) {
    const auto& w = values(t, attention + ".gru_rel_pos_linear.weight");
    const auto& b = values(t, attention + ".gru_rel_pos_linear.bias");
    FoldedGate g{std::vector<float>(2 * head_dim, 0.0f), std::vector<float>(2, 0.0f)};
    // The width must be even, which prepare_diarizen_weights checks before calling. A width of 8
    // gives groups of 4: half 0 sums rows 0 to 3 and half 1 sums rows 4 to 7.
    const std::uint64_t group = width / 2;
    for (std::uint64_t half = 0; half < 2; ++half) {
        double bias = 0;
        for (std::uint64_t r = half * group; r < (half + 1) * group; ++r) bias += b[r];
        g.bias[half] = static_cast<float>(bias);
        for (std::uint64_t c = 0; c < head_dim; ++c) {
            double sum = 0;
            // Summing the rows first gives the same result as summing the outputs, since the sum
            // of w_r·x + b_r is (sum of w_r)·x + (sum of b_r). The sum is kept in double and
            // rounded to float once.
            for (std::uint64_t r = half * group; r < (half + 1) * group; ++r) sum += w[r * head_dim + c];
            g.weight[half * head_dim + c] = static_cast<float>(sum);
        }
    }
    return g;
}

// y = γ·(conv(x) + b − μ)/√(σ² + ε) + β as one convolution.
FoldedDepthwise fold_depthwise(const speaker_packs::EmbedderWeights& t, const std::string& conv, std::uint64_t width, std::uint64_t kernel) {
    const auto& w = values(t, conv + ".depthwise_conv.weight");
    const auto& b = values(t, conv + ".depthwise_conv.bias");
    const auto& gamma = values(t, conv + ".bn_norm.weight");
    const auto& beta = values(t, conv + ".bn_norm.bias");
    const auto& mean = values(t, conv + ".bn_norm.running_mean");
    const auto& var = values(t, conv + ".bn_norm.running_var");
    FoldedDepthwise f{std::vector<float>(width * kernel), std::vector<float>(width)};
    for (std::uint64_t c = 0; c < width; ++c) {
        // The epsilon keeps the divisor above zero for a channel whose variance is 0. With gamma 2
        // and variance 4, s is about 1; a conv bias of 1, mean 0.5 and beta 0.25 then fold to a
        // bias of about 0.75.
        const double s = gamma[c] / std::sqrt(static_cast<double>(var[c]) + kNormEpsilon);
        for (std::uint64_t k = 0; k < kernel; ++k) f.weight[c * kernel + k] = static_cast<float>(w[c * kernel + k] * s);
        f.bias[c] = static_cast<float>((b[c] - mean[c]) * s + beta[c]);
    }
    return f;
}

}  // namespace

std::uint64_t DiariZenWeights::frames() const { return extractor_stack(config).frames(window_samples); }

// Counts float payload only, not names or container overhead. Tensors that were folded are counted
// in both forms, because the originals are kept too.
std::uint64_t DiariZenWeights::bytes() const {
    std::uint64_t floats = 0;
    for (const auto& [name, tensor] : tensors) floats += tensor.values.size();
    for (const auto& g : gates) floats += g.weight.size() + g.bias.size();
    for (const auto& d : depthwise) floats += d.weight.size() + d.bias.size();
    return floats * sizeof(float);
}

std::expected<DiariZenWeights, DiariZenError> prepare_diarizen_weights(speaker_packs::EmbedderWeights tensors, speaker_packs::WavLmConfig config,
                                                                       std::uint64_t window_samples) {
    FirstFailure<DiariZenError> f;
    if (window_samples == 0 || window_samples > kMaxWindowSamples) {
        f.fail(pack_read(fmt::format("a window of {} samples is outside 1 to {}", window_samples, kMaxWindowSamples)));
    }
    DiariZenWeights w;
    // The check has to run before the configuration is moved out on the next statement. Its
    // geometry supplies the widths and counts the folds below loop over.
    w.head = f.then([&] { return check_diarizen_weights(tensors, config); }, [](const speaker_packs::EmbedderWeightsError& e) { return pack_read(e.message); });
    w.config = std::move(config);
    w.window_samples = window_samples;
    // frames() reads w.config and w.window_samples, so both are set before this point. It is
    // skipped after a failure, when the configuration may not have passed the check.
    if (f.ok() && w.frames() == 0) f.fail(pack_read(fmt::format("the extractor leaves no frame of a {}-sample window", window_samples)));
    // An odd width would lose a row in the integer division of fold_gate: 7 outputs would give two
    // groups of 3 and leave row 6 out.
    if (f.ok() && w.head.gate_width % 2 != 0) f.fail(pack_read(fmt::format("a gate of {} outputs has no two halves", w.head.gate_width)));
    if (!f.ok()) return f.failure();
    for (std::size_t l = 0; l < w.config.remaining_heads.size(); ++l) {
        if (w.config.remaining_heads[l].empty()) {
            // The empty entry keeps gates[l] lined up with transformer layer l, which the runtime
            // relies on when it indexes by layer.
            w.gates.emplace_back();
            continue;
        }
        w.gates.push_back(fold_gate(tensors, fmt::format("dz.tr.layers.{}.attention", l), w.config.head_dim, w.head.gate_width));
    }
    for (std::uint64_t c = 0; c < w.head.conformer_layers; ++c) {
        w.depthwise.push_back(fold_depthwise(tensors, fmt::format("dz.cf.{}.conv", c), w.head.model_width, w.head.conv_kernel));
    }
    // Moved last, since the folds above still read from tensors.
    w.tensors = std::move(tensors);
    return w;
}

std::expected<DiariZenWeights, DiariZenError> read_diarizen_weights(const ggml_runtime::RuntimeSource& pack) {
    FirstFailure<DiariZenError> f;
    auto unreadable = [](const auto& e) { return pack_read(e.to_string()); };
    const auto metadata = f.then([&] { return ggml_runtime::parse_gguf_metadata_bounded(pack.path_text(), pack.bytes(), ggml_runtime::kRuntimePackParseLimits); },
                                 [](const auto& e) { return pack_read(e.message); });
    const std::uint64_t window = f.then([&] { return ggml_runtime::require_metadata_u64(metadata, kWindowKey); }, unreadable);
    const std::string json = f.then([&] { return ggml_runtime::require_metadata_string(metadata, kConfigKey); }, unreadable);
    // Malformed configuration JSON gets its own MetadataJson kind, while the other failures in
    // this function are reported as PackRead.
    speaker_packs::WavLmConfig config = f.then([&] { return json::from_text<speaker_packs::WavLmConfig>(json); }, [](const auto& e) {
        return DiariZenError{K::MetadataJson, fmt::format("DiariZen metadata '{}' contains invalid JSON: {}", kConfigKey, e.to_string())};
    });
    speaker_packs::EmbedderWeights tensors = f.then([&] { return speaker_packs::read_pack_weights(pack); }, unreadable);
    if (!f.ok()) return f.failure();
    return prepare_diarizen_weights(std::move(tensors), std::move(config), window);
}

}  // namespace vestral::models::diarizen_segmentation
