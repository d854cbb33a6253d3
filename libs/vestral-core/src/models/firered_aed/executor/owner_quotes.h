#pragma once
// The host-memory quotes of the FireRed AED owners: before a build, what its handle tables keep and
// what its decoder stages on the host; once built, the same figures read off the runtime.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "host_memory/host_state_quote.h"
#include "models/firered_aed/decoder/decoder_runtime.h"
#include "models/firered_aed/encoder/encoder_runtime.h"
#include "models/firered_aed/executor/decoder_state_plan.h"

namespace vestral::models::firered_aed {

// 34 tensor handles of 8 bytes a layer.
inline constexpr std::uint64_t kFireRedAedEncoderLayerHandleBytes = sizeof(FireRedConformerLayerWeights);
static_assert(kFireRedAedEncoderLayerHandleBytes == 272);

// The executor's decode settings, as the decoder key carries them.
struct FireRedAedDecodeOptions {
    std::uint8_t device_top1 = 0;         // 2 reads the next token's id on the device
    std::uint8_t reuse_decode_graph = 1;  // non-zero keeps the one-token graph across steps
    bool operator==(const FireRedAedDecodeOptions&) const = default;
};

std::expected<host_memory::HostStateQuote, std::string> quote_firered_aed_encoder_layers(std::string_view path, std::uint64_t layers);
// Checks both axes of the plan first (self, then cross).
std::expected<host_memory::HostStateQuote, std::string> quote_firered_aed_decoder_handles(std::string_view path, const FireRedConfig& config,
                                                                                         const FireRedAedKvPlan& plan, FireRedAedDecodeOptions options);

// What a built runtime keeps on the host, and the decoder's host staging of one request.
std::expected<std::uint64_t, std::string> firered_aed_encoder_layer_handle_bytes(const FireRedConformerEncoderRuntime& runtime);
std::expected<std::uint64_t, std::string> quote_firered_aed_decoder_layer_handles(const FireRedAedDecoderRuntime& runtime);
std::expected<std::uint64_t, std::string> firered_aed_staging_byte_counts(const FireRedAedDecoderRuntime& runtime);

}  // namespace vestral::models::firered_aed
