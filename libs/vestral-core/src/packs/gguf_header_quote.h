#pragma once
// A cheap quote of a GGUF file from its fixed 24-byte header: the declared counts within fixed
// limits and the host bytes the bounded parser's structures will need.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vestral::ggml_runtime {

struct GgufHeaderQuote {
    std::uint64_t file_bytes = 0;
    std::uint64_t tensor_count = 0;
    std::uint64_t metadata_count = 0;
    std::uint64_t structural_bytes = 0;
    std::uint64_t payload_wire_multiplier = 0;
};

struct GgufHeaderQuoteError {
    enum class Kind : std::uint8_t { Capacity, Header };
    Kind kind;
    std::string label;  // Capacity: "file bytes", "tensor descriptor count" or "metadata entry count"
    std::uint64_t declared = 0;
    std::uint64_t maximum = 0;
    std::string detail;  // Header
};

std::expected<GgufHeaderQuote, GgufHeaderQuoteError> quote_bounded_gguf_header(std::span<const unsigned char> bytes);

}  // namespace vestral::ggml_runtime
