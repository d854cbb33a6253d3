#pragma once
// A speaker embedder that gives NaN for every voice, as a damaged pack's would, and the speaker
// models that open it for whichever pack is asked for.
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "registry/speaker_embedder.h"
#include "speaker_models.h"

namespace vestral::kernel::testing {

class NotANumberEmbedder final : public registry::SpeakerEmbedder {
public:
    std::expected<std::vector<float>, speaker_packs::SpeakerEmbeddingError> embed(std::span<const float>, std::uint32_t) override {
        return std::vector<float>(8, std::numeric_limits<float>::quiet_NaN());
    }
    void release() override {}
    std::uint64_t kept_runtimes() const override { return 1; }
};

inline std::shared_ptr<SpeakerModels> not_a_number_speaker_models() {
    return std::make_shared<SpeakerModels>([] { return std::chrono::steady_clock::now(); },
                                           [](std::string_view, const ggml_runtime::RuntimeSource&) {
                                               return std::expected<std::shared_ptr<registry::SpeakerEmbedder>,
                                                                    speaker_packs::SpeakerEmbeddingError>(std::make_shared<NotANumberEmbedder>());
                                           });
}

}  // namespace vestral::kernel::testing
