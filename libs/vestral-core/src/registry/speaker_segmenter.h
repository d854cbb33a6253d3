#pragma once
// A speaker segmenter as its callers hold it: one installed pack's network, its weights read and
// checked when it is opened and kept on its owner, turning fixed windows of 16 kHz mono audio into per-frame log-probabilities of
// the powerset classes of its local speakers. The composition root binds each segmenter
// architecture's factory into the auxiliary table.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packs/runtime_source.h"
#include "registry/speaker_runtime.h"

namespace vestral::registry {

struct SpeakerSegmenterError {
    enum class Kind : std::uint8_t { ModelUnavailable, BackendFailed };
    Kind kind;
    std::string text;
};

// What a segmenter's windows and frames are; frame f of a window sees the samples
// [f·frame_step, f·frame_step + receptive_field) of it.
struct SegmenterGeometry {
    std::uint32_t sample_rate = 16000;
    std::uint64_t window_samples = 0;
    std::uint64_t step_samples = 0;  // between the starts of consecutive windows
    std::uint64_t frames = 0;        // per window
    std::uint64_t frame_step = 0;
    std::uint64_t receptive_field = 0;
    std::uint32_t speakers = 0;            // local speakers of a window
    std::uint32_t speakers_per_frame = 0;  // at most, at once
    std::uint32_t median_filter = 0;       // frames of the filter its output takes (0: none)
    std::uint64_t batch_windows = 1;       // windows one call runs best with
};

// Classes of the powerset of `speakers` taken at most `per_frame` at a time (the empty set included).
constexpr std::uint64_t powerset_class_count(std::uint32_t speakers, std::uint32_t per_frame) {
    std::uint64_t total = 0, subsets = 1;  // C(speakers, k)
    for (std::uint32_t k = 0; k <= per_frame && k <= speakers; ++k) {
        total += subsets;
        subsets = subsets * (speakers - k) / (k + 1);
    }
    return total;
}

// Its release drops the weights kept so far (the next call reads them again).
class SpeakerSegmenter : public SpeakerRuntime {
public:
    virtual const SegmenterGeometry& geometry() const = 0;
    // `windows` holds whole windows one after another; the result holds, window by window and frame by
    // frame, the log-probabilities of the powerset classes. Runs in the caller's execution scope.
    virtual std::expected<std::vector<float>, SpeakerSegmenterError> segment(std::span<const float> windows) = 0;
};

using SpeakerSegmenterFactory = std::expected<std::shared_ptr<SpeakerSegmenter>, SpeakerSegmenterError> (*)(
    const ggml_runtime::RuntimeSource& pack);

// The segmenter of a pack of that auxiliary architecture; ModelUnavailable when the architecture has
// no segmenter runtime in this build.
std::expected<std::shared_ptr<SpeakerSegmenter>, SpeakerSegmenterError> open_speaker_segmenter(std::string_view architecture,
                                                                                              const ggml_runtime::RuntimeSource& pack);
// Whether packs of the architecture are speaker segmenters this build can run.
bool runs_speaker_segmenter(std::string_view architecture);

}  // namespace vestral::registry
