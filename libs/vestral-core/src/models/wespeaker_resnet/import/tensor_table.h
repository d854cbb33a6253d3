#pragma once
// The WeSpeaker ResNet's tensors under their published state-dict names, and the geometry their
// shapes give: stem width, blocks per stage, embedding width. Checked before a pack is written and
// again when a runtime is built, with the speaker-embedder weight errors.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "speaker_packs/embedder_weights.h"

namespace vestral::models::wespeaker_resnet {

inline constexpr std::string_view kArchitecture = "wespeaker-resnet";
inline constexpr std::string_view kFamily = "wespeaker";
inline constexpr std::uint64_t kMelBins = 80;
inline constexpr float kBatchNormEpsilon = 1e-5f;

struct WespeakerGeometry {
    std::uint64_t channels = 0;               // the stem's; stage s is channels << s wide
    std::array<std::uint64_t, 4> blocks{};    // per stage
    std::uint64_t embedding = 0;
    std::uint64_t stage_width(std::size_t stage) const { return channels << stage; }
    // Channel x frequency rows of the last stage, pooled to twice as many features.
    std::uint64_t pooled_features() const { return 2 * stage_width(3) * (kMelBins / 8); }
};

// The published name of a checkpoint tensor: the pyannote wrapper's "resnet." prefix taken off.
std::string_view published_name(std::string_view name);
// Training-only tensors a checkpoint may hold and a pack leaves out.
bool is_training_only(std::string_view name);

// Every tensor present with its shape, none unknown.
std::expected<WespeakerGeometry, speaker_packs::EmbedderWeightsError> check_wespeaker_tensors(const speaker_packs::EmbedderWeights& weights);

}  // namespace vestral::models::wespeaker_resnet
