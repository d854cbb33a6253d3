/*
 * Runs a batch of waveform windows through one graph and normalizes the resulting logits per frame
 * on the host. The waveform passes an instance norm, the convolution blocks, an LSTM stack, the
 * linear layers and a classifier. Results are taken back in the order they were registered, logits
 * first and then the optional taps, so a new tapped stage has to be added both where it is pushed
 * and where it is read.
 */
#include "models/pyannote_segmentation/encoder/segmentation_graph.h"

#include <fmt/format.h>

#include <cmath>

#include "ggml_runtime/checked_ops/sequence.h"
#include "nn/graph_run.h"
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
    if (filterbank) y = nn::absolute_value(b, y);
    y = b.step("pyannote_pool", [&](RunnerGraph& g) { return checked_max_pool_1d(g, y, kPool, kPool); });
    y = nn::instance_norm_1d(b, y, w.norm_weight, w.norm_bias, kNormEpsilon);
    return nn::leaky_relu(b, y, kLeakySlope);
}

// Each frame's log-softmax, in double precision.
std::vector<float> log_softmax_rows(const std::vector<float>& logits, std::uint64_t width) {
    std::vector<float> out(logits.size());
    for (std::size_t row = 0; row + width <= logits.size(); row += width) {
        // Subtracting the largest logit keeps every exponent at or below zero, so the sum cannot
        // overflow. For logits 1000 and 1000, top is 1000, sum is 2 and both results are about
        // -0.693, whereas exp(1000) exceeds a double.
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
    // Zero is a multiple of any window length, so empty input needs its own test to keep the batch
    // from being 0.
    if (windows.empty() || windows.size() % samples != 0) {
        return std::unexpected(fmt::format("pyannote takes whole windows of {} samples, got {}", samples, windows.size()));
    }
    const std::uint64_t batch = windows.size() / samples;
    auto computed = nn::compute_graph_once(*rt.runner, [&](GraphBuilder& b) {
        ggml_tensor* input = b.new_input(GGML_TYPE_F32, {samples, 1, batch}, "pyannote_waveform", "new_waveform");
        ggml_tensor* x = nn::instance_norm_1d(b, input, rt.wav_norm_weight, rt.wav_norm_bias, kNormEpsilon);
        // With 3 blocks and 2 linear layers this ends up holding 1 + 3 + 1 + 2 = 7 tensors in
        // stage order.
        std::vector<ggml_tensor*> tapped{x};
        for (std::size_t i = 0; i < rt.blocks.size(); ++i) tapped.push_back(x = sinc_block(b, x, rt.blocks[i], i == 0));
        // [frames, channels, batch] to [channels, frames, batch] for the recurrence.
        ggml_tensor* features = b.cont(b.permute(x, 1, 0, 2, 3, "pyannote_frames"), "pyannote_frames_cont");
        tapped.push_back(x = nn::lstm_stack(b, features, rt.lstm));
        for (const LinearTensors& l : rt.linears) {
            tapped.push_back(x = nn::leaky_relu(b, nn::linear(b, x, l.weight, l.bias, "pyannote_linear"), kLeakySlope));
        }
        nn::GraphOnce io{{nn::linear(b, x, rt.classifier.weight, rt.classifier.bias, "pyannote_classifier")}, {{input, windows, "pyannote_waveform", "upload_waveform"}}};
        // Without taps only the logits are read back.
        if (taps) io.read(tapped);
        return io;
    });
    if (!computed) return std::unexpected(computed.error().to_string("pyannote"));
    std::vector<float> logits = computed->next();
    // Braced initializers are evaluated left to right, so these calls take the results in the
    // order tapped was filled.
    if (taps) *taps = {computed->next(), computed->next(rt.blocks.size()), computed->next(), computed->next(rt.linears.size())};
    return log_softmax_rows(logits, w.geometry.classes);
}

}  // namespace vestral::models::pyannote_segmentation
