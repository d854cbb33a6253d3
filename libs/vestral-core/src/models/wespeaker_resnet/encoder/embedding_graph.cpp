#include "models/wespeaker_resnet/encoder/embedding_graph.h"

#include <fmt/format.h>

#include "ggml_runtime/graph_builder.h"
#include "ggml_runtime/graph_compute.h"
#include "nn/linear.h"
#include "nn/statistics_pooling.h"

namespace vestral::models::wespeaker_resnet {

using namespace ggml_runtime;

std::expected<std::vector<float>, std::string> compute_wespeaker_embedding(WespeakerRuntime& rt, const audio_frontend::FeatureMatrix& features,
                                                                           WespeakerTaps* taps) {
    const std::uint64_t frames = features.frames, bins = features.width;
    if (frames == 0 || bins != kMelBins) return std::unexpected(fmt::format("wespeaker features are {} frames of {} bins, need {} bins", frames, bins, kMelBins));
    auto fail = [](const LabelledGraphError& e) { return std::unexpected(fmt::format("wespeaker graph step '{}' failed: {}", e.label, e.error.to_string())); };
    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(started.error());
    RunnerGraph& g = *started;
    // Time is the convolutions' fastest axis: [frames, bins, 1 channel].
    GraphBuilder b(g);
    ggml_tensor* input = b.new_tensor(GGML_TYPE_F32, {frames, bins, 1}, "wespeaker_features", "new_features");
    b.set_input({input}, "new_features");
    ggml_tensor* stem = nn::conv3x3_bias_relu(b, input, rt.stem_kernel, rt.stem_bias, 1, "wespeaker_stem");
    std::vector<ggml_tensor*> stage_outputs;
    ggml_tensor* x = stem;
    std::size_t at = 0;
    for (std::uint64_t n : rt.geometry.blocks) {
        for (std::uint64_t i = 0; i < n; ++i) x = nn::basic_block_2d(b, x, rt.blocks[at++]);
        stage_outputs.push_back(x);
    }
    ggml_tensor* pooled = nn::mean_std_pooling(b, x);
    ggml_tensor* embedding = nn::linear(b, pooled, rt.head_weight, rt.head_bias, "wespeaker_embedding");

    std::vector<OutputRequest> requests{{embedding, rt.geometry.embedding}};
    if (taps) {
        requests.push_back({stem, static_cast<std::uint64_t>(ggml_nelements(stem))});
        for (ggml_tensor* s : stage_outputs) requests.push_back({s, static_cast<std::uint64_t>(ggml_nelements(s))});
        requests.push_back({pooled, rt.geometry.pooled_features()});
    }
    for (const OutputRequest& r : requests) b.set_output(r.tensor, "set_output");
    std::vector<float> time_major(frames * bins);
    for (std::uint64_t t = 0; t < frames; ++t) {
        for (std::uint64_t bin = 0; bin < bins; ++bin) time_major[bin * frames + t] = features.values[t * bins + bin];
    }
    b.upload_f32(input, time_major, "wespeaker_features", "upload_features");
    if (auto ok = b.status(); !ok) return fail(ok.error());
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return std::unexpected("wespeaker graph execution failed: " + computed.error().to_string());
    if (taps) {
        taps->stem = std::move(computed->values[1]);
        taps->stages.assign(std::make_move_iterator(computed->values.begin() + 2), std::make_move_iterator(computed->values.end() - 1));
        taps->pooled = std::move(computed->values.back());
    }
    return std::move(computed->values[0]);
}

}  // namespace vestral::models::wespeaker_resnet
