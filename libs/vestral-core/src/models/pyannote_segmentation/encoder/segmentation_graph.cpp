#include "models/pyannote_segmentation/encoder/segmentation_graph.h"

#include <fmt/format.h>

#include <cmath>

#include "ggml_runtime/checked_ops/sequence.h"
#include "ggml_runtime/graph_builder.h"
#include "ggml_runtime/graph_compute.h"
#include "nn/instance_norm.h"
#include "nn/linear.h"
#include "nn/lstm.h"
#include "nn/relu_forms.h"

namespace vestral::models::pyannote_segmentation {

using namespace ggml_runtime;

namespace {

// conv → (abs, the filterbank only) → max pool → instance norm → leaky ReLU.
ggml_tensor* sinc_block(GraphBuilder& b, ggml_tensor* x, const SincBlockTensors& w, bool filterbank) {
    ggml_tensor* y = b.conv_1d(w.kernel, x, filterbank ? kSincStride : 1, 0, 1, "pyannote_conv");
    if (w.bias) y = b.add(y, w.bias, "pyannote_conv_bias");
    if (filterbank) y = b.block([&](RunnerGraph& g) { return nn::absolute_value(g, y); });
    y = b.step("pyannote_pool", [&](RunnerGraph& g) { return checked_max_pool_1d(g, y, kPool, kPool); });
    y = b.block([&](RunnerGraph& g) { return nn::instance_norm_1d(g, y, w.norm_weight, w.norm_bias, kNormEpsilon); });
    return b.block([&](RunnerGraph& g) { return nn::leaky_relu(g, y, kLeakySlope); });
}

// Each frame's log-softmax, in double precision.
std::vector<float> log_softmax_rows(const std::vector<float>& logits, std::uint64_t width) {
    std::vector<float> out(logits.size());
    for (std::size_t row = 0; row + width <= logits.size(); row += width) {
        double top = logits[row];
        for (std::uint64_t c = 1; c < width; ++c) top = std::max<double>(top, logits[row + c]);
        double sum = 0;
        for (std::uint64_t c = 0; c < width; ++c) sum += std::exp(static_cast<double>(logits[row + c]) - top);
        const double log_sum = top + std::log(sum);
        for (std::uint64_t c = 0; c < width; ++c) out[row + c] = static_cast<float>(logits[row + c] - log_sum);
    }
    return out;
}

}  // namespace

std::expected<std::vector<float>, std::string> compute_pyannote_log_probabilities(PyannoteRuntime& rt, std::span<const float> windows,
                                                                                  PyannoteTaps* taps) {
    const PyannoteWeights& w = *rt.weights;
    const std::uint64_t samples = w.window_samples;
    if (windows.empty() || windows.size() % samples != 0) {
        return std::unexpected(fmt::format("pyannote takes whole windows of {} samples, got {}", samples, windows.size()));
    }
    const std::uint64_t batch = windows.size() / samples;
    auto fail = [](const LabelledGraphError& e) { return std::unexpected(fmt::format("pyannote graph step '{}' failed: {}", e.label, e.error.to_string())); };
    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(started.error());
    RunnerGraph& g = *started;
    GraphBuilder b(g);
    ggml_tensor* input = b.new_input(GGML_TYPE_F32, {samples, 1, batch}, "pyannote_waveform", "new_waveform");
    ggml_tensor* waveform =
        b.block([&](RunnerGraph& rg) { return nn::instance_norm_1d(rg, input, rt.wav_norm_weight, rt.wav_norm_bias, kNormEpsilon); });
    std::vector<ggml_tensor*> blocks;
    ggml_tensor* x = waveform;
    for (std::size_t i = 0; i < rt.blocks.size(); ++i) blocks.push_back(x = sinc_block(b, x, rt.blocks[i], i == 0));
    // [frames, channels, batch] to [channels, frames, batch] for the recurrence.
    ggml_tensor* features = b.cont(b.permute(x, 1, 0, 2, 3, "pyannote_frames"), "pyannote_frames_cont");
    ggml_tensor* recurrent = b.block([&](RunnerGraph& rg) { return nn::lstm_stack(rg, features, rt.lstm); });
    std::vector<ggml_tensor*> linears;
    x = recurrent;
    for (const LinearTensors& l : rt.linears) {
        ggml_tensor* projected = b.block([&](RunnerGraph& rg) { return nn::linear_with_bias(rg, x, l.weight, l.bias, "pyannote_linear"); });
        linears.push_back(x = b.block([&](RunnerGraph& rg) { return nn::leaky_relu(rg, projected, kLeakySlope); }));
    }
    ggml_tensor* logits =
        b.block([&](RunnerGraph& rg) { return nn::linear_with_bias(rg, x, rt.classifier.weight, rt.classifier.bias, "pyannote_classifier"); });

    auto count = [](ggml_tensor* t) { return static_cast<std::uint64_t>(ggml_nelements(t)); };
    std::vector<OutputRequest> requests{{logits, count(logits)}};
    if (taps) {
        requests.push_back({waveform, count(waveform)});
        for (ggml_tensor* t : blocks) requests.push_back({t, count(t)});
        requests.push_back({recurrent, count(recurrent)});
        for (ggml_tensor* l : linears) requests.push_back({l, count(l)});
    }
    for (const OutputRequest& r : requests) b.set_output(r.tensor, "set_output");
    b.upload_f32(input, windows, "pyannote_waveform", "upload_waveform");
    if (auto ok = b.status(); !ok) return fail(ok.error());
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return std::unexpected("pyannote graph execution failed: " + computed.error().to_string());
    if (taps) {
        auto& v = computed->values;
        taps->waveform = std::move(v[1]);
        taps->blocks.assign(std::make_move_iterator(v.begin() + 2), std::make_move_iterator(v.begin() + 2 + static_cast<std::ptrdiff_t>(blocks.size())));
        taps->recurrent = std::move(v[2 + blocks.size()]);
        taps->linears.assign(std::make_move_iterator(v.begin() + 3 + static_cast<std::ptrdiff_t>(blocks.size())), std::make_move_iterator(v.end()));
    }
    return log_softmax_rows(computed->values[0], w.geometry.classes);
}

}  // namespace vestral::models::pyannote_segmentation
