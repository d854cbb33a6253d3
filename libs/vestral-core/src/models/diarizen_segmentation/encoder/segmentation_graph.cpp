/*
 * Builds one compute graph for a single window and runs it over each window in turn, collecting
 * log-probabilities and, on request, the intermediate activations. build_window declares the
 * network and hands back its tensors in a WindowGraph; compute_diarizen_log_probabilities then
 * picks the outputs, uploads the inputs, computes and appends the results. The order in which
 * outputs are listed is the order in which they are read back, so the two places must change
 * together. The relative position bias is computed on the host once per call and gated inside the
 * graph, layer by layer.
 */
#include "models/diarizen_segmentation/encoder/segmentation_graph.h"

#include <fmt/format.h>

#include "decoding/ctc_forced_align.h"
#include "ggml_runtime/graph_compute.h"
#include "models/diarizen_segmentation/encoder/relative_position.h"
#include "models/diarizen_segmentation/import/tensor_table.h"
#include "nn/graph_run.h"
#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::models::diarizen_segmentation {

using namespace ggml_runtime;
using speaker_packs::DiariZenError;
using K = DiariZenError::Kind;

namespace {

constexpr std::string_view kEmbedding = "dz.tr.layers.0.attention.rel_attn_embed.weight";

DiariZenError graph_step(std::string_view step, std::string_view error) {
    return {K::GraphStep, fmt::format("DiariZen graph step '{}' failed: {}", step, error)};
}

// The tensors of one built graph. The waveform, the bias and the head indices are inputs and hold
// nothing until they are uploaded; the others are results that may be read back. The pointers
// belong to the graph, so they must not be used after it is gone.
struct WindowGraph {
    ggml_tensor* waveform = nullptr;
    ggml_tensor* bias = nullptr;  // [T·T, heads], none without a bucket table
    std::vector<nn::GraphUploadI32> heads;
    ggml_tensor* features = nullptr;
    std::vector<ggml_tensor*> hidden;
    ggml_tensor *combined = nullptr, *projected = nullptr, *logits = nullptr;
    std::vector<ggml_tensor*> conformer;
};

// The relative position bias of a layer's kept heads, each query row scaled by its gate: the gate of
// head h is a·(b·c_h − 1) + 2, with a and b the sigmoids of the two halves of the gate projection of
// that head's slice of the normalised input.
ggml_tensor* gated_bias(GraphBuilder& b, const DiariZenRuntime& rt, WindowGraph& wg, const WavLmLayerTensors& layer, ggml_tensor* normed,
                        std::uint64_t frames) {
    const speaker_packs::WavLmConfig& c = rt.weights->config;
    const std::uint64_t heads = c.total_heads, kept = layer.heads.size();
    // The gate is computed for all heads, pruned ones included, because the normalised input still
    // has the full hidden width; the kept heads are picked out afterwards.
    ggml_tensor* slices = b.reshape_3d(normed, c.head_dim, heads, frames, "gate_slices");
    ggml_tensor* halves = b.sigmoid(b.add(b.mul_mat(layer.gate_weight, slices, "gate_product"), layer.gate_bias, "gate_bias"), "gate_sigmoid");
    // halves is [2, heads, T], so stepping over one float selects the second value of each pair.
    // The view skips every other float, and cont packs it into contiguous memory for the
    // operations that follow.
    auto half = [&](std::uint64_t which) {
        return b.cont(b.view_3d(halves, 1, heads, frames, halves->nb[1], halves->nb[2], which * sizeof(float), "gate_half"), "gate_half_cont");
    };
    ggml_tensor* scaled = b.sub(b.mul(half(1), layer.gate_const, "gate_const"), rt.one, "gate_minus_one");
    // With a = 0.5, b = 0.5 and c_h = 1 the gate is 0.5 · (0.5 · 1 − 1) + 2 = 1.75.
    ggml_tensor* gate = b.add(b.mul(half(0), scaled, "gate_times"), rt.two, "gate_plus_two");  // [1, heads, T]
    // get_rows selects along the second axis, so the heads have to become rows: [heads, T] turns
    // into [T, heads].
    ggml_tensor* by_head = b.cont(b.transpose(b.reshape_2d(gate, heads, frames, "gate_rows"), "gate_transpose"), "gate_transpose_cont");
    ggml_tensor* index = b.new_input(GGML_TYPE_I32, {kept}, "diarizen_kept_heads", "new_kept_heads");
    // The indices are recorded here and uploaded later, before each compute, since the graph has
    // no data while it is being built.
    wg.heads.push_back({index, layer.heads, "diarizen_kept_heads", "upload_kept_heads"});
    ggml_tensor* kept_gate = b.reshape_3d(b.get_rows(by_head, index, "gate_kept"), 1, frames, kept, "gate_kept_rows");
    // The shared bias has one row of T·T values per head; the same index picks the same heads as
    // for the gate, which keeps the two aligned. The result is [key, query, kept head].
    ggml_tensor* kept_bias = b.reshape_3d(b.get_rows(wg.bias, index, "bias_kept"), frames, frames, kept, "bias_kept_rows");
    // The gate is [1, T, kept], so the product broadcasts it along the keys: one factor for the
    // whole row of a query.
    return b.mul(kept_bias, kept_gate, "gated_bias");
}

// Declares the network for exactly `samples` samples and computes nothing. The frame count comes
// from the weights, so `samples` has to be the window length they were read with.
WindowGraph build_window(GraphBuilder& b, const DiariZenRuntime& rt, std::uint64_t samples) {
    const DiariZenWeights& w = *rt.weights;
    const speaker_packs::WavLmConfig& c = w.config;
    const std::uint64_t frames = w.frames(), hidden = c.hidden_size;
    WindowGraph wg;
    wg.waveform = b.new_input(GGML_TYPE_F32, {samples, 1}, "diarizen_waveform", "new_waveform");
    ggml_tensor* x = c.normalize_waveform ? b.norm(wg.waveform, kNormEpsilon, "waveform_norm") : wg.waveform;
    for (std::size_t i = 0; i < rt.extractor.size(); ++i) {
        x = nn::wav2vec2_extractor_conv(b, x, rt.extractor[i], c.conv_strides[i], kNormEpsilon);
    }
    ggml_tensor* channels = b.cont(b.transpose(x, "features_transpose"), "features_cont");  // [C, T]
    // The features that can be tapped are taken after this scaling and already transposed, not
    // straight from the last convolution.
    wg.features = b.mul(channels, rt.dummy_weight, "features_dummy_weight");
    ggml_tensor* normed = nn::layer_norm(b, wg.features, kNormEpsilon, rt.projection_norm_w, rt.projection_norm_b,
                                         {"projection_norm", "projection_norm", "projection_norm"});
    ggml_tensor* h = nn::linear(b, normed, rt.projection_w, rt.projection_b, "feature_projection");
    const nn::Wav2Vec2PositionalDims pos{hidden, w.head.positional_groups, w.head.positional_kernel, frames, kNormEpsilon};
    h = b.add(h, nn::wav2vec2_positional_embedding(b, h, std::span(&rt.positional, 1), pos), "positional_residual");
    // The encoder's input is hidden state 0, so n layers give n + 1 states, and layer_weights must
    // hold a factor for each of them in this order.
    wg.hidden.push_back(h);
    // One bias input serves all layers. Without the table it stays null, no layer gets a bias
    // callback, and the upload is skipped too.
    if (w.tensors.contains(kEmbedding)) wg.bias = b.new_input(GGML_TYPE_F32, {frames * frames, c.total_heads}, "diarizen_bias", "new_bias");
    for (const WavLmLayerTensors& layer : rt.layers) {
        // The layer is told how many heads it kept rather than the configuration's total, so
        // layers may differ in their number of heads while the hidden width stays the same.
        const nn::Wav2Vec2LayerDims dims{hidden, layer.heads.size(), c.head_dim, frames, kNormEpsilon};
        nn::Wav2Vec2ScoreBias bias;
        // The callback lets the gate be computed from the normalised input inside the layer. It
        // captures wg and the loop's layer by reference, so it must not outlive this function.
        if (wg.bias) bias = [&](GraphBuilder& gb, ggml_tensor* n) { return gated_bias(gb, rt, wg, layer, n, frames); };
        h = nn::wav2vec2_pre_norm_layer(b, h, layer.layer, dims, bias);
        wg.hidden.push_back(h);
    }
    for (std::size_t k = 0; k < wg.hidden.size(); ++k) {
        ggml_tensor* term = b.scale(wg.hidden[k], rt.layer_weights[k], "weight_sum_term");
        // The first term starts the sum, so no zero tensor is needed; combined stays null only if
        // there were no hidden states.
        wg.combined = wg.combined == nullptr ? term : b.add(wg.combined, term, "weight_sum");
    }
    ggml_tensor* y = nn::linear(b, wg.combined, rt.proj_w, rt.proj_b, "proj");
    wg.projected = y = nn::layer_norm(b, y, kNormEpsilon, rt.lnorm_w, rt.lnorm_b, {"lnorm", "lnorm", "lnorm"});
    const std::uint64_t d = w.head.model_width;
    // The division is exact: check_diarizen_weights refuses a model width that is not a multiple
    // of kConformerHeads.
    const nn::ConformerBlockConfig block{d, kConformerHeads, d / kConformerHeads, frames, w.head.conv_kernel, kNormEpsilon, 0.5f};
    for (const nn::ConformerBlockWeights& layer : rt.conformer) {
        y = nn::conformer_block(b, y, nullptr, block, layer).output;
        wg.conformer.push_back(y);
    }
    wg.logits = nn::linear(b, y, rt.classifier_w, rt.classifier_b, "classifier");
    return wg;
}

}  // namespace

std::optional<DiariZenError> check_diarizen_windows(const DiariZenWeights& w, std::uint32_t sample_rate, std::uint64_t samples) {
    if (sample_rate != kSampleRate) return DiariZenError{K::SampleRate, fmt::format("DiariZen requires 16000 Hz audio, got {} Hz", sample_rate)};
    // The zero test on window_samples must come before the remainder, which would otherwise divide
    // by zero. With windows of 100 samples, 300 samples pass as three windows and 250 are refused.
    if (samples == 0 || w.window_samples == 0 || samples % w.window_samples != 0) {
        return DiariZenError{K::WindowSamples, fmt::format("DiariZen requires exactly {} samples per window, got {}", w.window_samples, samples)};
    }
    return std::nullopt;
}

std::expected<std::vector<float>, DiariZenError> compute_diarizen_log_probabilities(DiariZenRuntime& rt, std::span<const float> windows,
                                                                                   std::uint32_t sample_rate, DiariZenTaps* taps) {
    const DiariZenWeights& w = *rt.weights;
    if (auto refused = check_diarizen_windows(w, sample_rate, windows.size())) return std::unexpected(std::move(*refused));
    const std::uint64_t samples = w.window_samples, frames = w.frames();
    std::vector<float> bias;
    // The bias depends on the table and the frame count, not on the audio, so one host copy is
    // enough for all windows of the call.
    if (auto it = w.tensors.find(kEmbedding); it != w.tensors.end()) {
        bias = relative_position_bias(it->second.values, w.config.relative_position_buckets, w.config.total_heads, frames,
                                      w.config.relative_position_max_distance);
    }
    // One graph serves every window: built and allocated once, its intermediates sharing memory once
    // read, so a call faults in one window's working set rather than every tensor of it per window.
    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(graph_step("start_graph", started.error()));
    GraphBuilder b(*started);
    WindowGraph wg = build_window(b, rt, samples);
    // The logits must come first: without taps the request list is cut to its first entry, and the
    // log-softmax below works on entry 0. The rest follow in the order the taps are read at the
    // end.
    std::vector<ggml_tensor*> outputs{wg.logits, wg.features};
    outputs.insert(outputs.end(), wg.hidden.begin(), wg.hidden.end());
    outputs.insert(outputs.end(), {wg.combined, wg.projected});
    outputs.insert(outputs.end(), wg.conformer.begin(), wg.conformer.end());
    std::vector<OutputRequest> requests;
    for (ggml_tensor* t : std::span(outputs).first(taps ? outputs.size() : 1)) requests.push_back({t, static_cast<std::uint64_t>(ggml_nelements(t))});
    // Outputs are settled before the first compute, because the memory of a tensor that is not an
    // output may be reused while the graph runs.
    nn::place_outputs(b, requests, {"set_output", "set_output", "prepare_outputs"}, {});
    // One check after the whole build covers the steps above; the label in the error names the
    // step that failed.
    if (auto ok = b.status(); !ok) return std::unexpected(graph_step(ok.error().label, ok.error().error.to_string()));
    rt.working_bytes = graph_working_bytes(b.graph());
    std::vector<std::vector<float>> values(requests.size());  // each output, window after window
    for (std::uint64_t start = 0; start < windows.size(); start += samples) {
        // Every input again: the allocator may have reused an input's memory once it was read.
        b.upload_f32(wg.waveform, windows.subspan(start, samples), "diarizen_waveform", "upload_waveform");
        if (wg.bias) b.upload_f32(wg.bias, bias, "diarizen_bias", "upload_bias");
        for (const nn::GraphUploadI32& u : wg.heads) b.upload_i32(u.tensor, u.values, u.name, u.label);
        if (auto ok = b.status(); !ok) return std::unexpected(graph_step(ok.error().label, ok.error().error.to_string()));
        auto computed = compute_graph_outputs_f32(b.graph(), requests);
        if (!computed) return std::unexpected(graph_step("compute", computed.error().to_string()));
        auto& v = computed->values;
        // Entry 0 holds the logits, one row of `classes` values per frame. Normalising each window
        // before it is appended leaves the tapped tensors untouched.
        decoding::log_softmax_rows(v[0], w.head.classes);
        for (std::size_t k = 0; k < v.size(); ++k) values[k].insert(values[k].end(), v[k].begin(), v[k].end());
    }
    nn::ReadBack read(std::move(values), {});
    std::vector<float> out = read.next();
    // The first next() above took the log-probabilities. Braced initialisers are evaluated left to
    // right, so these calls take features, hidden states, weighted sum, projection and conformer
    // outputs in the order they were listed; reordering the fields of DiariZenTaps would break the
    // match.
    if (taps) *taps = {read.next(), read.next(wg.hidden.size()), read.next(), read.next(), read.next(wg.conformer.size())};
    return out;
}

}  // namespace vestral::models::diarizen_segmentation
