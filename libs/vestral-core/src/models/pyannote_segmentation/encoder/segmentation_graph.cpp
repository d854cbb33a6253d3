#include "models/pyannote_segmentation/encoder/segmentation_graph.h"

#include <fmt/format.h>

#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/sequence.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "nn/instance_norm.h"
#include "nn/linear.h"
#include "nn/lstm.h"
#include "nn/relu_forms.h"

namespace vestral::models::pyannote_segmentation {

using namespace ggml_runtime;

namespace {

// conv → (abs, the filterbank only) → max pool → instance norm → leaky ReLU.
Labelled<TensorHandle> sinc_block(RunnerGraph& g, ggml_tensor* x, const SincBlockTensors& b, bool filterbank) {
    VESTRAL_NN_STEP(conv, nn::at("pyannote_conv", checked_conv_1d(g, b.kernel, x, filterbank ? kSincStride : 1, 0, 1)));
    TensorHandle y = *conv;
    if (b.bias) {
        VESTRAL_NN_STEP(biased, nn::at("pyannote_conv_bias", checked_add(g, y.tensor, b.bias)));
        y = *biased;
    }
    if (filterbank) {
        VESTRAL_NN_STEP(magnitude, nn::absolute_value(g, y.tensor));
        y = *magnitude;
    }
    VESTRAL_NN_STEP(pooled, nn::at("pyannote_pool", checked_max_pool_1d(g, y.tensor, kPool, kPool)));
    VESTRAL_NN_STEP(normalised, nn::instance_norm_1d(g, pooled->tensor, b.norm_weight, b.norm_bias, kNormEpsilon));
    return nn::leaky_relu(g, normalised->tensor, kLeakySlope);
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
    auto input = runner_new_tensor_3d_f32(g, samples, 1, batch, "pyannote_waveform");
    if (!input) return fail({"new_waveform", input.error()});
    ggml_set_input(input->tensor);

    auto waveform = nn::instance_norm_1d(g, input->tensor, rt.wav_norm_weight, rt.wav_norm_bias, kNormEpsilon);
    if (!waveform) return fail(waveform.error());
    std::vector<ggml_tensor*> blocks;
    ggml_tensor* x = waveform->tensor;
    for (std::size_t i = 0; i < rt.blocks.size(); ++i) {
        auto next = sinc_block(g, x, rt.blocks[i], i == 0);
        if (!next) return fail(next.error());
        x = next->tensor;
        blocks.push_back(x);
    }
    // [frames, channels, batch] to [channels, frames, batch] for the recurrence.
    auto features = nn::at("pyannote_frames", checked_permute(g, x, 1, 0, 2, 3));
    if (!features) return fail(features.error());
    auto packed = nn::at("pyannote_frames_cont", checked_cont(g, features->tensor));
    if (!packed) return fail(packed.error());
    auto recurrent = nn::lstm_stack(g, packed->tensor, rt.lstm);
    if (!recurrent) return fail(recurrent.error());
    std::vector<ggml_tensor*> linears;
    x = recurrent->tensor;
    for (const LinearTensors& l : rt.linears) {
        auto projected = nn::linear_with_bias(g, x, l.weight, l.bias, "pyannote_linear");
        if (!projected) return fail(projected.error());
        auto activated = nn::leaky_relu(g, projected->tensor, kLeakySlope);
        if (!activated) return fail(activated.error());
        x = activated->tensor;
        linears.push_back(x);
    }
    auto logits = nn::linear_with_bias(g, x, rt.classifier.weight, rt.classifier.bias, "pyannote_classifier");
    if (!logits) return fail(logits.error());

    auto count = [](ggml_tensor* t) { return static_cast<std::uint64_t>(ggml_nelements(t)); };
    std::vector<OutputRequest> requests{{logits->tensor, count(logits->tensor)}};
    if (taps) {
        requests.push_back({waveform->tensor, count(waveform->tensor)});
        for (ggml_tensor* b : blocks) requests.push_back({b, count(b)});
        requests.push_back({recurrent->tensor, count(recurrent->tensor)});
        for (ggml_tensor* l : linears) requests.push_back({l, count(l)});
    }
    for (const OutputRequest& r : requests) {
        if (auto ok = checked_set_output(g, r.tensor); !ok) return fail({"set_output", ok.error()});
    }
    if (auto ok = upload_f32_input(g, input->tensor, windows, "pyannote_waveform"); !ok) return fail({"upload_waveform", ok.error()});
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
