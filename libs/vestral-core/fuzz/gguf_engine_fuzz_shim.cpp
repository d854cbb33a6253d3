// The engine side of the GGUF fuzz target, built with g++ and instrumented: bounded parse, metadata
// map, tensor index, its wire record, the header quote, the size scan, the pack header scan and
// the tensor reader over the bytes written to a file, on arbitrary bytes. A tensor the reader
// decodes holds as many values as its dims give. The same bytes are also read as the record of a
// sandbox child, which may be compromised.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/text.h"
#include "ggml-ext.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_header_quote.h"
#include "packs/gguf_size_scan.h"
#include "packs/gguf_tensor_data.h"
#include "packs/runtime_source.h"
#include "json/record.h"
#include "registry/pack_header_scan.h"

namespace {

using namespace vestral::ggml_runtime;

// The bytes as a file the runtime source opens, unlinked once open (the mapping keeps them).
std::optional<RuntimeSource> source_of(std::span<const unsigned char> bytes) {
    char path[] = "/tmp/gguf-engine-fuzz-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return std::nullopt;
    bool written = true;
    for (std::size_t at = 0; written && at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        written = n > 0;
        at += written ? static_cast<std::size_t>(n) : 0;
    }
    ::close(fd);
    std::optional<RuntimeSource> out;
    if (written) {
        if (auto source = open_runtime_source(path)) out = std::move(*source);
    }
    ::unlink(path);
    return out;
}

void read_every_tensor(const RuntimeSource& source, const GgufMetadata& metadata, const gguf_context* ctx) {
    auto index = build_gguf_tensor_index(source, ctx);
    if (!index) return;
    auto reader = new_gguf_tensor_reader(source, metadata, std::make_shared<GgufTensorIndex>(std::move(*index)));
    if (!reader) return;
    for (const auto& t : reader->index->tensors()) {
        (void)read_owned_gguf_tensor(*reader, t.name);
        auto values = read_named_gguf_tensor(*reader, t.name);
        if (!values) {
            if (values.error().message.empty()) __builtin_trap();
            continue;
        }
        std::uint64_t count = 1;
        for (std::uint64_t d : t.dims) {
            if (__builtin_mul_overflow(count, d, &count)) __builtin_trap();
        }
        if (values->values.size() != count) __builtin_trap();
    }
}

// A record that decodes decodes again from its written form, to the same output; a refusal is
// UTF-8 of bounded length, whatever texts the record carried.
void decode_child_record(std::string_view text) {
    auto decoded = decode_gguf_c_parser_wire_output(text);
    if (!decoded) {
        const std::string& message = decoded.error().message;
        if (message.size() > 2 * kSandboxEnvelopeTextCap + 256 || !vestral::is_valid_utf8(message)) __builtin_trap();
        return;
    }
    auto again = decode_gguf_c_parser_wire_output(vestral::json::to_text(*decoded));
    if (!again || !(again->source_identity == decoded->source_identity) ||
        again->metadata_prefix_content_id != decoded->metadata_prefix_content_id || !(again->metadata == decoded->metadata) ||
        !(again->tensor_index == decoded->tensor_index)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int vestral_gguf_engine_fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    decode_child_record(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)quote_bounded_gguf_header(bytes);
    (void)scan_gguf_pack_description(bytes);
    (void)vestral::registry::scan_pack_header("fuzz.gguf", bytes);
    const gguf_parse_limits limits{4096, 4096, 1 << 16, 1 << 16, 1 << 24};
    int32_t status = 0;
    gguf_context* ctx = gguf_init_from_buffer_with_limits(data, size, {true, nullptr}, &limits, &status);
    if (ctx == nullptr) return 0;
    auto metadata = read_gguf_metadata_from_context("fuzz.gguf", ctx);
    auto index = build_gguf_tensor_index_over("fuzz.gguf", size, ctx);
    if (metadata) {
        if (auto source = source_of(bytes)) read_every_tensor(*source, *metadata, ctx);
    }
    gguf_free(ctx);
    if (!metadata || !index) return 0;
    // The record the sandbox child would print must decode back to the same index.
    GgufCParserProbeOutput output{{}, "sha256:", std::move(*metadata), index->snapshot()};
    auto decoded = decode_gguf_c_parser_wire_output(vestral::json::to_text(output));
    if (decoded && !(decoded->tensor_index == output.tensor_index)) __builtin_trap();
    return 0;
}
