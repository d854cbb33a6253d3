#pragma once
// The DiariZen segmentation network's tensors under their pack names, and what their shapes say
// beyond the WavLM configuration: checked against a configuration before a pack is written and
// again when its weights are read, so no later step meets a tensor of another shape.
#include <cstdint>
#include <expected>
#include <string_view>

#include "nn/strided_stack.h"
#include "speaker_packs/diarizen_pack_check.h"
#include "speaker_packs/embedder_weights.h"

namespace vestral::models::diarizen_segmentation {

inline constexpr std::string_view kArchitecture = "diarizen-wavlm-conformer-segmentation";
inline constexpr std::string_view kFamily = "diarizen-segmentation";
inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::uint64_t kWindowSamples = 256000;
inline constexpr std::uint32_t kLocalSpeakers = 4;
inline constexpr std::uint32_t kSpeakersPerFrame = 4;
inline constexpr std::uint32_t kMedianFilterFrames = 11;
inline constexpr std::uint64_t kConformerHeads = 4;
inline constexpr float kNormEpsilon = 1e-5f;

// The extractor's convolutions, viewed in the configuration.
inline nn::StridedStack extractor_stack(const speaker_packs::WavLmConfig& config) { return {config.conv_kernels, config.conv_strides}; }

// The geometry of the tensors (pack names, shapes outermost first) when every tensor a network of
// `config` needs is there with its shape, and no other.
std::expected<speaker_packs::DiariZenHeadGeometry, speaker_packs::EmbedderWeightsError> check_diarizen_weights(
    const speaker_packs::EmbedderWeights& weights, const speaker_packs::WavLmConfig& config);

}  // namespace vestral::models::diarizen_segmentation
