#pragma once
// ReDimNet2 as the registry's speaker embedder: one pack's runtime built on first use on a pinned
// actor of the "vestral-redimnet-owner" pool, weighed there by the pack's host quote, its geometry
// read from the pack's metadata.
#include <expected>
#include <memory>

#include "registry/speaker_embedder.h"

namespace vestral::models::redimnet {

std::expected<std::shared_ptr<registry::SpeakerEmbedder>, speaker_packs::SpeakerEmbeddingError> open_redimnet_embedder(
    const ggml_runtime::RuntimeSource& pack);

}  // namespace vestral::models::redimnet
