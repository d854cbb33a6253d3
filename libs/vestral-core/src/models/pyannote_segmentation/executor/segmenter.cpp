/*
 * Opens a pyannote pack as a cached speaker segmenter by handing the registry three callbacks: one
 * reads the weights, one states their geometry and one scores windows. Opening parses the pack's
 * tensor index, takes the host quote from it and passes pack and quote on to the cache helper.
 * Scoring builds a fresh runtime from the weights it is given, so no runtime is carried from one
 * call to the next. Read failures become ModelUnavailable; build and compute failures become
 * BackendFailed.
 */
#include "models/pyannote_segmentation/executor/segmenter.h"

#include "models/pyannote_segmentation/encoder/segmentation_graph.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_index.h"
#include "registry/cached_speaker_segmenter.h"
#include "speaker_packs/speaker_embedder_quote.h"

namespace vestral::models::pyannote_segmentation {
namespace {

using registry::SpeakerSegmenterError;
using K = SpeakerSegmenterError::Kind;

// Windows one graph runs together: the filterbank's columns of one window take 16 MB.
constexpr std::uint64_t kBatchWindows = 4;

SpeakerSegmenterError unavailable(std::string text) { return {K::ModelUnavailable, std::move(text)}; }

std::expected<PyannoteWeights, SpeakerSegmenterError> read_weights(const ggml_runtime::RuntimeSource& pack) {
    auto read = read_pyannote_weights(pack);
    if (!read) return std::unexpected(unavailable(std::move(read.error())));
    return std::move(*read);
}

// The runtime keeps a pointer to `weights` and is destroyed on return, so the weights must stay
// alive for the whole call but not longer on its account.
std::expected<std::vector<float>, SpeakerSegmenterError> run(const PyannoteWeights& weights, std::span<const float> windows,
                                                             const registry::SegmenterGeometry&) {
    auto runtime = build_pyannote_runtime(weights);
    if (!runtime) return std::unexpected(SpeakerSegmenterError{K::BackendFailed, std::move(runtime.error())});
    auto out = compute_pyannote_log_probabilities(**runtime, windows);
    if (!out) return std::unexpected(SpeakerSegmenterError{K::BackendFailed, std::move(out.error())});
    return std::move(*out);
}

std::expected<registry::SegmenterGeometry, SpeakerSegmenterError> geometry_of(const PyannoteWeights& w) {
    registry::SegmenterGeometry g;
    g.sample_rate = kSampleRate;
    g.window_samples = w.window_samples;
    // For a 160000-sample window the step is 16000 samples, one second at 16 kHz.
    g.step_samples = w.window_samples / 10;  // every frame is seen by ten windows
    g.frames = w.frames();
    g.frame_step = w.geometry.frame_step();
    g.receptive_field = w.geometry.receptive_field();
    g.speakers = w.speakers;
    g.speakers_per_frame = w.speakers_per_frame;
    g.batch_windows = kBatchWindows;
    return g;
}

const registry::SegmenterFamily<PyannoteWeights> kSegmenter{"vestral-pyannote-owner", "pyannote", read_weights, run};

}  // namespace

std::expected<std::shared_ptr<registry::SpeakerSegmenter>, SpeakerSegmenterError> open_pyannote_segmenter(const ggml_runtime::RuntimeSource& pack) {
    // An unreadable index or a refused quote ends the open here, before the cache helper is
    // reached.
    auto index = ggml_runtime::parse_gguf_tensor_index(pack, ggml_runtime::kRuntimePackParseLimits);
    if (!index) return std::unexpected(unavailable(speaker_packs::pack_read(index.error().message).message));
    auto quote = speaker_packs::quote_speaker_embedder_weights(*index);
    if (!quote) return std::unexpected(unavailable(quote.error().message));
    return registry::open_cached_segmenter(kSegmenter, pack, *quote, geometry_of);
}

}  // namespace vestral::models::pyannote_segmentation
