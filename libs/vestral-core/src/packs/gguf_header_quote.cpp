/*
 * Turns the first 24 bytes of a GGUF image into a memory figure without walking any entry or
 * tensor. The file size is tested first, then the magic, version and declared counts, and only
 * counts within the limits reach ggml's structural byte calculation. A refusal is either Capacity,
 * carrying the declared and largest allowed numbers, or Header, carrying a text.
 */
#include "packs/gguf_header_quote.h"

#include <cstring>

#include <fmt/format.h>

#include "ggml-ext.h"

namespace vestral::ggml_runtime {
namespace {

std::unexpected<GgufHeaderQuoteError> capacity(std::string label, std::uint64_t declared, std::uint64_t maximum) {
    return std::unexpected(GgufHeaderQuoteError{GgufHeaderQuoteError::Kind::Capacity, std::move(label), declared, maximum, {}});
}

std::unexpected<GgufHeaderQuoteError> header(std::string detail) {
    return std::unexpected(GgufHeaderQuoteError{GgufHeaderQuoteError::Kind::Header, {}, 0, 0, std::move(detail)});
}

}  // namespace

std::expected<GgufHeaderQuote, GgufHeaderQuoteError> quote_bounded_gguf_header(std::span<const unsigned char> bytes) {
    constexpr std::uint64_t kMaxFile = 1'073'741'824;
    const std::uint64_t size = bytes.size();
    if (size > kMaxFile) return capacity("file bytes", size, kMaxFile);
    if (size < 24) return header(fmt::format("expected at least 24 bytes, got {}", size));
    // Copied with memcpy because a byte span promises no alignment for 4- or 8-byte reads.
    std::uint32_t magic = 0, version = 0;
    std::uint64_t tensors = 0, kvs = 0;
    std::memcpy(&magic, bytes.data(), 4);
    std::memcpy(&version, bytes.data() + 4, 4);
    std::memcpy(&tensors, bytes.data() + 8, 8);
    std::memcpy(&kvs, bytes.data() + 16, 8);
    if (magic != 0x46554747u) return header("magic is not GGUF");
    // Version 1 stored its counts as 32-bit numbers, so the offsets read above do not fit it.
    if (version != 2 && version != 3) return header(fmt::format("unsupported GGUF version {}", version));
    if (tensors > 8192) return capacity("tensor descriptor count", tensors, 8192);
    if (kvs > 256) return capacity("metadata entry count", kvs, 256);
    std::uint64_t structural = 0;
    // A zero result counts as a failure too, so a returned quote has non-zero structural_bytes.
    if (!gguf_bounded_parser_structural_bytes(kvs, tensors, &structural) || structural == 0) {
        return header("bounded GGUF parser returned an invalid structural byte count");
    }
    const std::uint64_t multiplier = gguf_bounded_parser_payload_wire_multiplier();
    if (multiplier < 2) return header("bounded GGUF parser returned an invalid payload multiplier");
    return GgufHeaderQuote{size, tensors, kvs, structural, multiplier};
}

}  // namespace vestral::ggml_runtime
