/*
 * Runs one utterance's features through the network as a single graph and returns its embedding.
 * The features are first transposed to the layout of the input tensor, then pass the stem, the
 * residual blocks, the pooling and a final linear layer. When taps are asked for, the intermediate
 * tensors are added as further outputs and read back in the order in which they were collected.
 */
#include "models/wespeaker_resnet/encoder/embedding_graph.h"

#include <fmt/format.h>

#include "nn/graph_run.h"
#include "nn/linear.h"
#include "nn/statistics_pooling.h"

namespace vestral::models::wespeaker_resnet {

using namespace ggml_runtime;

namespace {

// Each bin's frames adjacent, as the graph's input lays them.
std::vector<float> bins_time_major(const audio_frontend::FeatureMatrix& features) {
    // With 100 frames of 80 bins, the value at frame 2, bin 3 moves from 2 * 80 + 3 = 243 to 3 *
    // 100 + 2 = 302.
    const std::uint64_t frames = features.frames, bins = features.width;
    std::vector<float> out(frames * bins);
    for (std::uint64_t t = 0; t < frames; ++t) {
        for (std::uint64_t bin = 0; bin < bins; ++bin) out[bin * frames + t] = features.values[t * bins + bin];
    }
    return out;
}

}  // namespace

std::expected<std::vector<float>, std::string> compute_wespeaker_embedding(WespeakerRuntime& rt, const audio_frontend::FeatureMatrix& features,
                                                                           WespeakerTaps* taps) {
    const std::uint64_t frames = features.frames, bins = features.width;
    if (frames == 0 || bins != kMelBins) return std::unexpected(fmt::format("wespeaker features are {} frames of {} bins, need {} bins", frames, bins, kMelBins));
    const std::vector<float> time_major = bins_time_major(features);
    auto computed = nn::compute_graph_once(*rt.runner, [&](GraphBuilder& b) {
        // Time is the convolutions' fastest axis: [frames, bins, 1 channel].
        ggml_tensor* input = b.new_input(GGML_TYPE_F32, {frames, bins, 1}, "wespeaker_features", "new_features");
        ggml_tensor* x = nn::conv3x3_bias_relu(b, input, rt.stem_kernel, rt.stem_bias, 1, "wespeaker_stem");
        std::vector<ggml_tensor*> tapped{x};
        std::size_t at = 0;
        // rt.blocks is one flat list over all stages, and at carries on from stage to stage. With
        // block counts {3, 4, 6, 3}, the second stage starts at index 3.
        for (std::uint64_t n : rt.geometry.blocks) {
            for (std::uint64_t i = 0; i < n; ++i) x = nn::basic_block_2d(b, x, rt.blocks[at++]);
            tapped.push_back(x);
        }
        tapped.push_back(x = nn::mean_std_pooling(b, x));
        nn::GraphOnce io{{nn::linear(b, x, rt.head_weight, rt.head_bias, "wespeaker_embedding")}, {{input, time_major, "wespeaker_features", "upload_features"}}};
        if (taps) io.read(tapped);
        return io;
    });
    if (!computed) return std::unexpected(computed.error().to_string("wespeaker"));
    std::vector<float> embedding = computed->next();
    // Results come out in the order they were added: the embedding, taken above, then the stem,
    // the stages and the pooled statistics. Braced initialisers are evaluated left to right, so
    // these calls keep that order; the field order of WespeakerTaps must match it.
    if (taps) *taps = {computed->next(), computed->next(rt.geometry.blocks.size()), computed->next()};
    return embedding;
}

}  // namespace vestral::models::wespeaker_resnet
