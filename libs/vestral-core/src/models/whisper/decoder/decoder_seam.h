#pragma once
// The decoder's tensor source: name-keyed f32, f16 and quantized payloads shared with the
// prepared runtime's decoder payload maps (never copied), answering by name in the form the
// decoder graphs want. Also the integer graph inputs of the decoder, range-checked into i32.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/whisper/runtime/decoder_payloads.h"
#include "models/whisper/import/errors.h"

namespace vestral::models::whisper {

class DecoderTensorSource {
public:
    virtual ~DecoderTensorSource() = default;
    virtual std::expected<std::vector<float>, WhisperDecoderGraphError> f32_values(std::string_view name) const = 0;
    virtual std::expected<std::shared_ptr<const std::vector<float>>, WhisperDecoderGraphError> shared_f32_values(
        std::string_view name) const = 0;
    virtual std::optional<std::vector<std::uint16_t>> f16_values(std::string_view name) const = 0;
    // The halves in place, valid while the source lives.
    virtual std::optional<std::span<const std::uint16_t>> f16_span(std::string_view name) const = 0;
    virtual std::optional<QuantizedTensorBytes> quantized_bytes(std::string_view name) const = 0;
    virtual std::optional<SharedQuantizedPayload> shared_quantized_bytes(std::string_view name) const = 0;
};

class DecoderMaterializationSeam final : public DecoderTensorSource {
public:
    DecoderMaterializationSeam() = default;
    // Shares the payloads of the prepared runtime's decoder.
    explicit DecoderMaterializationSeam(const WhisperDecoderPayloads& payloads);

    std::expected<std::vector<float>, WhisperDecoderGraphError> f32_values(std::string_view name) const override;
    std::expected<std::shared_ptr<const std::vector<float>>, WhisperDecoderGraphError> shared_f32_values(
        std::string_view name) const override;
    std::optional<std::vector<std::uint16_t>> f16_values(std::string_view name) const override;
    std::optional<std::span<const std::uint16_t>> f16_span(std::string_view name) const override;
    std::optional<QuantizedTensorBytes> quantized_bytes(std::string_view name) const override;
    std::optional<SharedQuantizedPayload> shared_quantized_bytes(std::string_view name) const override;

    std::string_view seam_name() const { return kWhisperDecoderPayloadSource; }
    std::uint64_t resolved_tensor_count() const { return f32_.size() + f16_.size() + quantized_.size(); }

private:
    std::unordered_map<std::string, std::shared_ptr<const std::vector<float>>> f32_;
    std::unordered_map<std::string, SharedHalves> f16_;
    std::unordered_map<std::string, SharedQuantizedPayload> quantized_;
};

std::expected<std::vector<std::int32_t>, WhisperDecoderGraphError> token_ids_to_i32(std::span<const std::uint32_t> ids);
std::expected<std::vector<std::int32_t>, WhisperDecoderGraphError> position_range_to_i32(std::uint64_t offset,
                                                                                        std::uint64_t start,
                                                                                        std::uint64_t end);
std::expected<std::vector<std::int32_t>, WhisperDecoderGraphError> positions_to_i32(std::span<const std::uint64_t> positions);
// A graph's token ids and their positions, both as its i32 inputs.
struct DecoderIdInputs {
    std::vector<std::int32_t> tokens, positions;
};
std::expected<DecoderIdInputs, WhisperDecoderGraphError> decoder_id_inputs(std::span<const std::uint32_t> tokens,
                                                                           std::span<const std::uint64_t> positions);

}  // namespace vestral::models::whisper
