#pragma once
// The pyannote segmentation network as the registry's speaker segmenter: one pack's weights read and
// checked when it is opened, kept in the "vestral-pyannote-owner" host cache (weighed by the pack's
// host quote), and a runtime built from them on the calling thread for each call.
#include <expected>
#include <memory>

#include "registry/speaker_segmenter.h"

namespace vestral::models::pyannote_segmentation {

std::expected<std::shared_ptr<registry::SpeakerSegmenter>, registry::SpeakerSegmenterError> open_pyannote_segmenter(
    const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::pyannote_segmentation
