#pragma once
// A speaker embedder as its callers hold it: one installed pack's network on its owner pool,
// built on first use, turning 16 kHz mono speech into one embedding. The composition root binds
// each embedder architecture's factory into the auxiliary table.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "packs/runtime_source.h"
#include "registry/speaker_runtime.h"
#include "speaker_packs/speaker_embedder_quote.h"

namespace vestral::registry {

class SpeakerEmbedder : public SpeakerRuntime {
public:
    // The network's embedding (not normalised) of the samples; runs in the caller's execution scope.
    virtual std::expected<std::vector<float>, speaker_packs::SpeakerEmbeddingError> embed(std::span<const float> samples,
                                                                                           std::uint32_t sample_rate) = 0;
};

using SpeakerEmbedderFactory = std::expected<std::shared_ptr<SpeakerEmbedder>, speaker_packs::SpeakerEmbeddingError> (*)(
    const ggml_runtime::RuntimeSource& pack);

// The embedder of a pack of that auxiliary architecture; ModelUnavailable when the architecture has
// no embedder runtime in this build.
std::expected<std::shared_ptr<SpeakerEmbedder>, speaker_packs::SpeakerEmbeddingError> open_speaker_embedder(
    std::string_view architecture, const ggml_runtime::RuntimeSource& pack);
// Whether packs of the architecture are speaker embedders this build can run.
bool runs_speaker_embedder(std::string_view architecture);

}  // namespace vestral::registry
