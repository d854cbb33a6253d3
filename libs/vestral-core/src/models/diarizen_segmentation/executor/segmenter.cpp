/*
 * Connects the network to the registry's segmenter interface and decides beforehand whether a pack
 * fits in memory. Opening parses the pack's tensor index, quotes the weights, adds an estimate for
 * one call and compares the sum with the budget; only then does the pack go to the cached
 * segmenter, along with the functions that read weights, derive the geometry and run a call. Each
 * run builds its own runtime from the host weights and drops it at the end. Failures on opening
 * become ModelUnavailable, those during a run BackendFailed.
 */
#include "models/diarizen_segmentation/executor/segmenter.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/first_failure.h"
#include "models/diarizen_segmentation/encoder/segmentation_graph.h"
#include "models/diarizen_segmentation/import/tensor_table.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_index.h"
#include "pools/owner_pool_table.h"
#include "registry/cached_speaker_segmenter.h"
#include "speaker_packs/speaker_embedder_quote.h"

namespace vestral::models::diarizen_segmentation {
namespace {

using registry::SpeakerSegmenterError;
using speaker_packs::DiariZenError;
using SK = SpeakerSegmenterError::Kind;
using DK = DiariZenError::Kind;

// Windows one call takes: the runtime's copy of the weights is made once per call.
constexpr std::uint64_t kBatchWindows = 4;
// Copies of the largest activation alive at once: a layer's input, output and a transpose, beside
// the relative position bias every layer reads.
constexpr std::uint64_t kLiveCopies = 4;

SpeakerSegmenterError unavailable(std::string text) { return {SK::ModelUnavailable, std::move(text)}; }

std::expected<DiariZenWeights, SpeakerSegmenterError> read_weights(const ggml_runtime::RuntimeSource& pack) {
    auto read = read_diarizen_weights(pack);
    if (!read) return std::unexpected(unavailable(std::move(read.error().message)));
    return std::move(*read);
}

std::expected<std::vector<float>, SpeakerSegmenterError> run(const DiariZenWeights& weights, std::span<const float> windows,
                                                             const registry::SegmenterGeometry& geometry) {
    // Checked before the runtime is built, so refused audio does not cost a copy of the weights.
    if (auto refused = check_diarizen_windows(weights, geometry.sample_rate, windows.size())) {
        return std::unexpected(SpeakerSegmenterError{SK::BackendFailed, std::move(refused->message)});
    }
    // The runtime is local to the call, so nothing computed for one batch carries over to the
    // next.
    auto runtime = build_diarizen_runtime(weights);
    if (!runtime) return std::unexpected(SpeakerSegmenterError{SK::BackendFailed, fmt::format("DiariZen owner-thread runtime failed: {}", runtime.error())});
    auto out = compute_diarizen_log_probabilities(**runtime, windows, geometry.sample_rate);
    if (!out) return std::unexpected(SpeakerSegmenterError{SK::BackendFailed, std::move(out.error().message)});
    return std::move(*out);
}

std::expected<registry::SegmenterGeometry, SpeakerSegmenterError> geometry_of(const DiariZenWeights& w) {
    registry::SegmenterGeometry g;
    g.sample_rate = kSampleRate;
    g.window_samples = w.window_samples;
    // A window of 160000 samples would move on by 16000 samples. Integer division rounds the step
    // down when the length is not a multiple of ten.
    g.step_samples = w.window_samples / 10;  // every frame is seen by ten windows
    g.frames = w.frames();
    // Step and receptive field come from the convolution stack in the weights' configuration,
    // which ties the frame times to the extractor that produced them.
    g.frame_step = extractor_stack(w.config).step();
    g.receptive_field = extractor_stack(w.config).receptive_field();
    g.speakers = kLocalSpeakers;
    g.speakers_per_frame = kSpeakersPerFrame;
    g.median_filter = kMedianFilterFrames;
    g.batch_windows = kBatchWindows;
    // Each class stands for one set of simultaneous speakers, the empty set included: 4 speakers
    // with at most 2 at once would give 1 + 4 + 6 = 11 classes. A classifier of another width
    // could not be decoded, so the pack is refused on opening.
    if (registry::powerset_class_count(g.speakers, g.speakers_per_frame) != w.head.classes) {
        return std::unexpected(unavailable(fmt::format("could not read DiariZen pack: a classifier of {} classes is not the powerset of {} speakers",
                                                       w.head.classes, g.speakers)));
    }
    return g;
}

const registry::SegmenterFamily<DiariZenWeights> kSegmenter{"vestral-diarizen-owner", "DiariZen", read_weights, run};

}  // namespace

// An estimate rather than a trace of the allocator: it finds the largest single activation, in
// floats, and charges kLiveCopies of it on top of the weights.
std::uint64_t diarizen_call_bytes(const speaker_packs::WavLmConfig& c, std::uint64_t weight_bytes, std::uint64_t window_samples) {
    std::uint64_t largest = 0, length = window_samples;
    for (std::size_t i = 0; i < c.conv_channels.size() && i < c.conv_kernels.size(); ++i) {
        // A signal shorter than the kernel would wrap the unsigned subtraction below into a huge
        // frame count.
        if (length < c.conv_kernels[i]) break;
        // The convolution's columns (input channels × taps per output frame) and its output.
        const std::uint64_t input = i == 0 ? 1 : c.conv_channels[i - 1];
        // An unpadded convolution: 400 samples with a kernel of 10 and a stride of 5 give 390 / 5
        // + 1 = 79 frames.
        const std::uint64_t frames = (length - c.conv_kernels[i]) / c.conv_strides[i] + 1;
        // The larger of the two buffers counts: for those 79 frames, 1 input channel × 10 taps is
        // less than 512 output channels, so 79 × 512 = 40448 floats are taken.
        largest = std::max(largest, frames * std::max(input * c.conv_kernels[i], c.conv_channels[i]));
        length = frames;
    }
    const std::uint64_t frames = extractor_stack(c).frames(window_samples);
    // Grows with the square of the frame count, so a longer window can make this the largest term.
    // It counts all heads, as the bias input holds pruned heads too.
    largest = std::max(largest, frames * frames * c.total_heads);  // the relative position bias
    return weight_bytes + kLiveCopies * largest * sizeof(float);
}

std::optional<DiariZenError> diarizen_memory_refusal(std::uint64_t needed, std::uint64_t budget) {
    // A need exactly equal to the budget is accepted.
    if (needed <= budget) return std::nullopt;
    return DiariZenError{DK::SystemMemory, fmt::format("DiariZen system-memory capacity failed: the segmenter needs {} bytes, {} are available", needed,
                                                       budget)};
}

std::expected<std::shared_ptr<registry::SpeakerSegmenter>, SpeakerSegmenterError> open_diarizen_segmenter(const ggml_runtime::RuntimeSource& pack) {
    return open_diarizen_segmenter_within(pack, pools::available_memory_budget());
}

std::expected<std::shared_ptr<registry::SpeakerSegmenter>, SpeakerSegmenterError> open_diarizen_segmenter_within(const ggml_runtime::RuntimeSource& pack,
                                                                                                                std::uint64_t budget) {
    FirstFailure<SpeakerSegmenterError> f;
    auto unreadable = [](const auto& e) { return unavailable(fmt::format("could not read DiariZen pack: {}", e.message)); };
    const auto index = f.then([&] { return ggml_runtime::parse_gguf_tensor_index(pack, ggml_runtime::kRuntimePackParseLimits); }, unreadable);
    const std::uint64_t quote = f.then([&] { return speaker_packs::quote_speaker_embedder_weights(index); }, unreadable);
    if (!f.ok()) return f.failure();
    // The published window: a pack's own is read with its weights.
    const std::uint64_t needed = quote + diarizen_call_bytes(speaker_packs::expected_wavlm_config(), quote, kWindowSamples);
    // The quote is counted twice in `needed`, once for the host weights and once for their copy on
    // the runner: a quote of 100 bytes with 50 bytes of activations needs 250.
    if (auto refused = diarizen_memory_refusal(needed, budget)) return std::unexpected(unavailable(refused->message));
    return registry::open_cached_segmenter(kSegmenter, pack, quote, geometry_of);
}

}  // namespace vestral::models::diarizen_segmentation
