/*
 * Computes the extractor output a chunk of encoder frames at a time, each chunk in a graph of its
 * own, and appends the results in time order. For a group-norm pack a first pass runs just the
 * first convolution over the whole waveform and gathers each channel's mean and variance; the
 * second pass then uploads the terms made from them into every chunk's graph. Both passes cut the
 * samples so that a chunk sees exactly what its frames read, which is why neighbouring chunks
 * overlap in samples but not in frames.
 */
#include "models/wav2vec2_ctc/encoder/feature_extractor.h"

#include <algorithm>
#include <cmath>

#include "models/wav2vec2_ctc/encoder/channel_moments.h"
#include "models/wav2vec2_ctc/encoder/graph_run.h"
#include "nn/wav2vec2.h"

namespace vestral::models::wav2vec2_ctc {

using namespace ggml_runtime;

namespace {


// Samples per encoder frame, and the samples one frame reads.
constexpr std::uint64_t kHop = kExtractorStack.step();
// With a step of 320 samples and a field of 400, neighbouring frames share 80 samples.
constexpr std::uint64_t kReceptiveField = kExtractorStack.receptive_field();
// First-layer frames per encoder frame.
constexpr std::uint64_t kFirstLayerHop = kHop / kExtractorStrides[0];

// A per-channel vector over a time-major [L, C] tensor.
ggml_tensor* channel_op(nn::GraphBuilder& b, ggml_tensor* x, ggml_tensor* v, bool multiply, const char* label) {
    // Shaped [1, C], the vector broadcasts along time, so each channel's value meets all L frames
    // of that channel.
    ggml_tensor* row = b.reshape_2d(v, 1, static_cast<std::uint64_t>(ggml_nelements(v)), label);
    return multiply ? b.mul(x, row, label) : b.add(x, row, label);
}

// The bare convolution with its optional bias, before norm and activation. The statistics pass and
// the group-norm branch both use it, so the statistics describe the same values they later
// standardise.
ggml_tensor* convolved(nn::GraphBuilder& b, const nn::Wav2Vec2ExtractorLayer& layer, ggml_tensor* x, std::uint64_t j) {
    ggml_tensor* conv = b.conv_1d(layer.kernel, x, kExtractorStrides[j], 0, 1, "fe_conv");
    return layer.bias ? channel_op(b, conv, layer.bias, false, "fe_conv_bias") : conv;
}

// The first layer's standardisation by the whole waveform's statistics: x / σ − μ / σ.
struct GroupNormInputs {
    // Both stay null unless the pack is group-norm; the layers read them only in the group-norm
    // branch.
    ggml_tensor *inverse_deviation = nullptr, *offset = nullptr;
};

ggml_tensor* extractor_layers(nn::GraphBuilder& b, const Wav2Vec2CtcRuntime& rt, ggml_tensor* wave, const GroupNormInputs& group) {
    ggml_tensor* x = wave;
    for (std::uint64_t j = 0; j < rt.extractor.size(); ++j) {
        const nn::Wav2Vec2ExtractorLayer& layer = rt.extractor[j];
        // A layer without a group norm needs nothing from outside its chunk and takes the shared
        // path. The group norm is spelled out below because statistics taken from one chunk would
        // differ from those of the whole waveform.
        if (rt.config.feat_extract_norm != FeatureExtractorNorm::Group || !layer.norm_w || !layer.norm_b) {
            x = nn::wav2vec2_extractor_conv(b, x, layer, kExtractorStrides[j], kEncoderNormEpsilon);
            continue;
        }
        x = convolved(b, layer, x, j);
        // With μ = 3 and σ = 2, x = 5 becomes 2.5, and the offset of −1.5 makes it 1, the same as
        // (5 − 3) / 2. The offset is already divided by σ, so the multiplication must come first.
        x = channel_op(b, x, group.inverse_deviation, true, "fe_gn");
        x = channel_op(b, x, group.offset, false, "fe_gn");
        x = channel_op(b, x, layer.norm_w, true, "fe_gn_scale");
        x = channel_op(b, x, layer.norm_b, false, "fe_gn_shift");
        x = b.gelu_erf(x, "fe_gelu");
    }
    // Time-major becomes channel-major, so the 512 values of a frame lie together and chunks can
    // be appended. The transpose is only a view; the cont gives it contiguous memory to be read
    // back from.
    return b.cont(b.transpose(x, "transpose"), "transpose_cont");
}

// The first layer's output over every one of its frames, a chunk at a time, for the group norm's
// per-channel statistics: 1 / σ and −μ / σ.
std::expected<std::pair<std::vector<float>, std::vector<float>>, Wav2Vec2CtcEncoderError> group_norm_terms(Wav2Vec2CtcRuntime& rt,
                                                                                                           std::span<const float> samples) {
    const std::uint64_t kernel = kExtractorKernels[0], stride = kExtractorStrides[0];
    // Counts all first-layer frames, including those at the end that no encoder frame reaches. The
    // subtraction is unsigned, so the waveform must hold at least one kernel. A kernel of 10 and a
    // stride of 5 over 400 samples would give 390 / 5 + 1 = 79 frames.
    const std::uint64_t frames = (samples.size() - kernel) / stride + 1, per_chunk = rt.extractor_chunk_frames * kFirstLayerHop;
    ChannelMoments moments(kExtractorChannels);
    // One chunk's output, reused by every chunk.
    std::vector<float> chunk(std::min(per_chunk, frames) * kExtractorChannels);
    for (std::uint64_t a = 0; a < frames; a += per_chunk) {
        const std::uint64_t length = std::min(per_chunk, frames - a);
        // The last frame needs a whole kernel, not just a stride: with kernel 10 and stride 5,
        // three frames read 2 · 5 + 10 = 20 samples.
        const std::span<const float> seen = samples.subspan(a * stride, (length - 1) * stride + kernel);
        auto values = run_encoder_graph_into(
            rt,
            [&](nn::GraphBuilder& b) {
                GraphIo io;
                ggml_tensor* wave = upload_input(b, io, {seen.size(), 1}, seen, "w2v2_pcm", "new_pcm", "set_input_pcm", "upload_pcm");
                io.outputs.push_back({convolved(b, rt.extractor[0], wave, 0), length * kExtractorChannels});
                return io;
            },
            chunk);
        if (!values) return std::unexpected(std::move(values.error()));
        // The last chunk may be shorter, and what lies behind its values is left from the chunk
        // before, so only the front is counted.
        moments.add(std::span(chunk).first(length * kExtractorChannels), length);
    }
    std::vector<float> inverse(kExtractorChannels), offset(kExtractorChannels);
    for (std::uint64_t c = 0; c < kExtractorChannels; ++c) {
        // The epsilon sits under the root, so a channel that never varies still gets a finite
        // factor. Both terms stay in f64 until the final cast.
        const double r = 1.0 / std::sqrt(moments.variance(c) + kEncoderNormEpsilon);
        inverse[c] = static_cast<float>(r);
        offset[c] = static_cast<float>(-moments.mean(c) * r);
    }
    return std::pair{std::move(inverse), std::move(offset)};
}

}  // namespace

// Frames 2 to 4 (first 2, count 3) start at sample 640 and read 2 · 320 + 400 = 1040 samples.
SampleSpan wav2vec2_frame_samples(std::uint64_t first, std::uint64_t frames) {
    return {first * kHop, frames == 0 ? 0 : (frames - 1) * kHop + kReceptiveField};
}

std::expected<std::vector<float>, Wav2Vec2CtcEncoderError> compute_wav2vec2_features(Wav2Vec2CtcRuntime& rt, std::span<const float> samples,
                                                                                     std::uint64_t frames) {
    // The chunk size is the step of the loops here and in the statistics pass, so with zero they
    // would never advance.
    if (rt.extractor_chunk_frames == 0) return std::unexpected(Wav2Vec2CtcEncoderError::shape("extractor chunks hold no frames"));
    // Only the first layer of a group-norm pack is normalised (the runtime contract).
    std::optional<std::pair<std::vector<float>, std::vector<float>>> group;
    const nn::Wav2Vec2ExtractorLayer& first = rt.extractor.front();
    if (rt.config.feat_extract_norm == FeatureExtractorNorm::Group && first.norm_w && first.norm_b) {
        auto terms = group_norm_terms(rt, samples);
        if (!terms) return std::unexpected(std::move(terms.error()));
        group = std::move(*terms);
    }
    std::vector<float> features;
    features.reserve(frames * kExtractorChannels);
    for (std::uint64_t t0 = 0; t0 < frames; t0 += rt.extractor_chunk_frames) {
        const std::uint64_t length = std::min(rt.extractor_chunk_frames, frames - t0);
        const SampleSpan span = wav2vec2_frame_samples(t0, length);
        const std::span<const float> seen = samples.subspan(span.first, span.count);
        auto values = run_encoder_graph(rt, [&](nn::GraphBuilder& b) {
            GraphIo io;
            ggml_tensor* wave = upload_input(b, io, {seen.size(), 1}, seen, "w2v2_pcm", "new_pcm", "set_input_pcm", "upload_pcm");
            auto term = [&](const std::vector<float>& values, const char* name) {
                return upload_input(b, io, {kExtractorChannels, 1}, values, name, "new_gn_terms", "set_input_gn_terms", "upload_gn_terms");
            };
            GroupNormInputs norm;
            if (group) norm = {term(group->first, "w2v2_gn_inverse_deviation"), term(group->second, "w2v2_gn_offset")};
            io.outputs.push_back({extractor_layers(b, rt, wave, norm), length * kExtractorChannels});
            return io;
        });
        if (!values) return std::unexpected(std::move(values.error()));
        // The chunk comes back frame by frame, so appending it continues the sequence where the
        // previous chunk ended.
        features.insert(features.end(), values->front().begin(), values->front().end());
    }
    return features;
}

}  // namespace vestral::models::wav2vec2_ctc
