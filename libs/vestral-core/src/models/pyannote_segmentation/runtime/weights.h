#pragma once
// A pyannote segmentation pack's weights as the runtime takes them, read and checked once and kept in
// the "vestral-pyannote-owner" host cache: the published tensors, the filterbank's kernels built from
// its learnt bands, each recurrent layer's directions packed together, and the window and powerset
// of the pack's metadata.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "models/pyannote_segmentation/import/tensor_table.h"
#include "nn/lstm.h"
#include "packs/runtime_source.h"
#include "speaker_packs/embedder_weights.h"

namespace vestral::models::pyannote_segmentation {

struct PyannoteWeights {
    PyannoteGeometry geometry;
    std::uint64_t window_samples = 0;
    std::uint32_t speakers = 0, speakers_per_frame = 0;
    speaker_packs::EmbedderWeights tensors;
    std::vector<float> sinc_kernels;  // [2·bands, kSincKernel], outermost first
    std::vector<nn::PackedLstmLayer> lstm;

    std::uint64_t frames() const { return geometry.frames(window_samples); }
    // Host bytes the weights hold.
    std::uint64_t bytes() const;
};

// From a pack: its metadata, then its tensors, checked against them.
std::expected<PyannoteWeights, std::string> read_pyannote_weights(const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::pyannote_segmentation
