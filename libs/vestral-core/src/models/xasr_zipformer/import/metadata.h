#pragma once
// The geometry of a Zipformer transducer in its two forms: the checkpoint's config.json and the
// pack's fifteen xasr.* keys, read and checked into the one record every other part sizes from.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_write.h"

namespace vestral::models::xasr_zipformer {

inline constexpr std::uint64_t kXasrDecoderConvGroups = 128;
// The front end's row width, which a pack's `xasr.feature_dim` must match.
inline constexpr std::size_t kXasrFbankBins = 80;

struct XasrZipformerConfigJson {
    std::vector<std::uint32_t> num_encoder_layers, encoder_dims, query_head_dims, value_head_dims, num_heads, cnn_module_kernels,
        left_context_len, downsampling_factors;
    std::uint32_t feature_dim = 0, decode_chunk_len = 0, joiner_dim = 0, decoder_context_size = 0, vocab_size = 0, blank_id = 0;
    using C = XasrZipformerConfigJson;
    static constexpr auto json_record = json::record(
        "XasrZipformerConfigJson", json::lenient, json::field("num_encoder_layers", &C::num_encoder_layers),
        json::field("encoder_dims", &C::encoder_dims), json::field("query_head_dims", &C::query_head_dims),
        json::field("value_head_dims", &C::value_head_dims), json::field("num_heads", &C::num_heads),
        json::field("cnn_module_kernels", &C::cnn_module_kernels), json::field("left_context_len", &C::left_context_len),
        json::field("downsampling_factors", &C::downsampling_factors), json::field("feature_dim", &C::feature_dim),
        json::field("decode_chunk_len", &C::decode_chunk_len), json::field("joiner_dim", &C::joiner_dim),
        json::field("decoder_context_size", &C::decoder_context_size), json::field("vocab_size", &C::vocab_size),
        json::field("blank_id", &C::blank_id));
};

json::Result<XasrZipformerConfigJson> parse_xasr_config_json(std::string_view bytes);
// The import's checks of a parsed configuration, then the pack reader's of the keys it gives; the
// first failure's text.
std::expected<void, std::string> check_xasr_config(const XasrZipformerConfigJson& config);

struct XasrZipformerMetadata {
    std::vector<std::uint64_t> num_encoder_layers, encoder_dims, query_head_dims, value_head_dims, num_heads, cnn_module_kernels,
        left_context_len, downsampling_factors;
    std::uint64_t num_stacks = 0, feature_dim = 0, decode_chunk_len = 0, joiner_dim = 0, decoder_context_size = 2, vocab_size = 0;
    std::uint32_t blank_id = 0;

    std::uint64_t total_layers() const;
    std::uint64_t max_encoder_dim() const;
};

std::expected<XasrZipformerMetadata, ggml_runtime::MetadataEntryError> read_xasr_metadata(const ggml_runtime::GgufMetadata& metadata);
// What the pack reader refuses of a geometry its keys give, past their bounds: values that would
// fail every chunk. The refusal's text, none otherwise.
std::optional<std::string> xasr_geometry_refusal(const XasrZipformerMetadata& metadata);
std::expected<std::uint64_t, std::string> quote_xasr_metadata(const XasrZipformerMetadata& metadata);

// The fifteen keys, each list as its decimal entries joined by ",".
void put_xasr_metadata(ggml_runtime::PackMetadataMap& map, const XasrZipformerConfigJson& config);

}  // namespace vestral::models::xasr_zipformer
