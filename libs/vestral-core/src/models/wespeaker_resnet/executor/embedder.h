#pragma once
// The WeSpeaker ResNet as the registry's speaker embedder: one pack's runtime built on first use
// on a pinned actor of the "vestral-wespeaker-owner" pool, weighed there by the pack's host quote.
#include <expected>
#include <memory>

#include "registry/speaker_embedder.h"

namespace vestral::models::wespeaker_resnet {

std::expected<std::shared_ptr<registry::SpeakerEmbedder>, speaker_packs::SpeakerEmbeddingError> open_wespeaker_embedder(
    const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::wespeaker_resnet
