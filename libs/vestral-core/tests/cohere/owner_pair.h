#pragma once
// An encoder owner and a decoder owner built on the calling thread, and requests encoded on the one
// and decoded on the other, as the executor's split route runs them on its owners' actors.
#include <expected>
#include <optional>

#include "models/cohere/owner_runtime.h"

namespace vestral::models::cohere::testing {

struct OwnerPair {
    const ggml_runtime::RuntimeSource* source = nullptr;
    CohereEncoderOwner encoder;
    std::optional<CohereDecoderOwner> decoder;  // built by the first request

    std::expected<CohereDecodeResult, CohereExecutorError> transcribe(const CohereOwnerRequest& request) {
        auto encoded = encode_cohere_owner_request(encoder, request);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        if (!decoder) {
            auto built = build_cohere_decoder_owner(encoder.prepared, *source, *encoded);
            if (!built) return std::unexpected(std::move(built.error()));
            decoder.emplace(std::move(*built));
        }
        return decode_cohere_owner_request(*decoder, *encoded, request, {});
    }
};

inline std::expected<OwnerPair, CohereExecutorError> owner_pair(const ggml_runtime::RuntimeSource& source) {
    auto encoder = build_cohere_encoder_owner(source);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    return OwnerPair{&source, std::move(*encoder), std::nullopt};
}

}  // namespace vestral::models::cohere::testing
