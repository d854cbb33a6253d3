#pragma once
// A pack's prepared runtime, an encoder owner and a decoder owner built on the calling thread, and
// requests encoded on the one and decoded on the other, as the executor's split route runs them on
// its owners' actors.
#include <expected>
#include <optional>

#include "models/cohere/owner_runtime.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::cohere::testing {

struct OwnerPair {
    const ggml_runtime::RuntimeSource* source = nullptr;
    CohereEncoderOwner encoder;
    std::optional<CohereDecoderOwner> decoder;  // built by the first request

    std::expected<CohereDecodeResult, CohereExecutorError> transcribe(const CohereOwnerRequest& request) {
        auto encoded = encode_cohere_owner_request(encoder, request);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        if (!decoder) {
            auto built = build_cohere_decoder_owner(encoder.prepared, *source, encoded->plan, encoded->rows.width);
            if (!built) return std::unexpected(std::move(built.error()));
            decoder.emplace(std::move(*built));
        }
        return decode_cohere_owner_request(*decoder, *encoded, request, {});
    }
};

inline std::expected<OwnerPair, CohereExecutorError> owner_pair(const ggml_runtime::RuntimeSource& source) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(CohereExecutorError::runtime_preparation(metadata.error().message));
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(CohereExecutorError::runtime_preparation(reader.error().to_string()));
    auto prepared = build_cohere_prepared_runtime({source, *metadata, reader->index});
    if (!prepared) return std::unexpected(CohereExecutorError::runtime_preparation(prepared.error().to_string()));
    auto encoder = build_cohere_encoder_owner(std::make_shared<const CoherePreparedRuntime>(std::move(*prepared)), source);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    return OwnerPair{&source, std::move(*encoder), std::nullopt};
}

}  // namespace vestral::models::cohere::testing
