// The engine side of the GGUF fuzz target, built with g++ and instrumented: bounded parse, metadata
// map, tensor index, its wire record, the header quote, the size scan and the pack header scan on
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ggml-ext.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_header_quote.h"
#include "packs/gguf_size_scan.h"
#include "json/record.h"
#include "registry/pack_header_scan.h"

extern "C" int vestral_gguf_engine_fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace vestral::ggml_runtime;
    const std::span<const unsigned char> bytes(data, size);
    (void)quote_bounded_gguf_header(bytes);
    (void)scan_gguf_pack_description(bytes);
    (void)vestral::registry::scan_pack_header("fuzz.gguf", bytes);
    const gguf_parse_limits limits{4096, 4096, 1 << 16, 1 << 16, 1 << 24};
    int32_t status = 0;
    gguf_context* ctx = gguf_init_from_buffer_with_limits(data, size, {true, nullptr}, &limits, &status);
    if (ctx == nullptr) return 0;
    auto metadata = read_gguf_metadata_from_context("fuzz.gguf", ctx);
    auto index = build_gguf_tensor_index_over("fuzz.gguf", size, ctx);
    gguf_free(ctx);
    if (!metadata || !index) return 0;
    // The record the sandbox child would print must decode back to the same index.
    GgufCParserProbeOutput output{{}, "sha256:", std::move(*metadata), index->snapshot()};
    auto decoded = decode_gguf_c_parser_wire_output(vestral::json::to_text(output));
    if (decoded && !(decoded->tensor_index == output.tensor_index)) __builtin_trap();
    return 0;
}
