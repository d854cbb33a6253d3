#pragma once
// The DiariZen segmentation network as the registry's speaker segmenter: one pack's weights read
// and checked when it is opened, kept in the "vestral-diarizen-owner" host cache (weighed by the
// pack's host quote), and a runtime built from them on the calling thread for each call; a pack
// whose weights, their copy on the runner and one window's graph would not fit the system memory
// the engine may use is refused before anything is read.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "registry/speaker_segmenter.h"
#include "speaker_packs/diarizen_pack_check.h"

namespace vestral::models::diarizen_segmentation {

// Bytes one call holds beyond the host weights: their copy on the runner and the largest
// activations of one window's graph.
std::uint64_t diarizen_call_bytes(const speaker_packs::WavLmConfig& config, std::uint64_t weight_bytes, std::uint64_t window_samples);

// The refusal of a segmenter needing `needed` bytes where `budget` are available.
std::optional<speaker_packs::DiariZenError> diarizen_memory_refusal(std::uint64_t needed, std::uint64_t budget);

// With the system memory the engine may use now, or with `budget` bytes; a refusal is
// ModelUnavailable (the caller's 503) with the system-memory text.
std::expected<std::shared_ptr<registry::SpeakerSegmenter>, registry::SpeakerSegmenterError> open_diarizen_segmenter(
    const ggml_runtime::RuntimeSource& pack);
std::expected<std::shared_ptr<registry::SpeakerSegmenter>, registry::SpeakerSegmenterError> open_diarizen_segmenter_within(
    const ggml_runtime::RuntimeSource& pack, std::uint64_t budget);

}  // namespace vestral::models::diarizen_segmentation
