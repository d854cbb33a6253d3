#pragma once
// The pyannote segmentation network's tensors under their published state-dict names, and the
// geometry their shapes give: sinc bands, the widths and kernels of the convolution blocks after the
// filterbank, the recurrent layers, the linear widths and the powerset classes. Checked before a pack
// is written and again when its weights are read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "speaker_packs/embedder_weights.h"

namespace vestral::models::pyannote_segmentation {

inline constexpr std::string_view kArchitecture = "pyannote-segmentation";
inline constexpr std::string_view kFamily = "pyannote-segmentation";
inline constexpr std::uint32_t kSampleRate = 16000;
// The filterbank's kernels and stride, and the pooling after every block: the network's own.
inline constexpr std::uint64_t kSincKernel = 251;
inline constexpr std::uint64_t kSincStride = 10;
inline constexpr std::uint64_t kPool = 3;
inline constexpr double kSincMinLowHz = 50;
inline constexpr double kSincMinBandHz = 50;
inline constexpr float kNormEpsilon = 1e-5f;
inline constexpr float kLeakySlope = 0.01f;

struct ConvBlock {
    std::uint64_t width = 0, kernel = 0;
};

struct PyannoteGeometry {
    std::uint64_t sinc_bands = 0;     // the filterbank has twice as many filters
    std::vector<ConvBlock> convs;     // the blocks after the filterbank's
    std::uint64_t lstm_layers = 0, lstm_hidden = 0, lstm_directions = 0;
    std::vector<std::uint64_t> linear_widths;
    std::uint64_t classes = 0;

    // Frames of a window of that many samples (0 when it is too short), the samples between frames and
    // the samples one frame sees.
    std::uint64_t frames(std::uint64_t samples) const;
    std::uint64_t frame_step() const;
    std::uint64_t receptive_field() const;
};

// The trainer's buffers of the filterbank, left out of a pack (the runtime builds them again).
bool is_filterbank_buffer(std::string_view name);

// Every tensor present with its shape, none unknown (the filterbank's buffers may be there); with
// `classes`, the classifier must have that many rows.
std::expected<PyannoteGeometry, speaker_packs::EmbedderWeightsError> check_pyannote_tensors(const speaker_packs::EmbedderWeights& weights,
                                                                                          std::optional<std::uint64_t> classes = std::nullopt);

}  // namespace vestral::models::pyannote_segmentation
