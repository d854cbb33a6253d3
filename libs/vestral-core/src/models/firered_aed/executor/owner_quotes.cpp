/*
 * Computes how many bytes of host memory an encoder or decoder owner needs, in overflow-checked
 * 64-bit arithmetic. The same helpers serve two moments: a quote from config and plan before a
 * build, and a measurement from the finished runtime. Sharing them keeps the two figures
 * comparable, so a change to a formula reaches both. Retained bytes are the handle tables; the
 * decoder's peak adds the working memory of a decode.
 */
#include "models/firered_aed/executor/owner_quotes.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/first_failure.h"

namespace vestral::models::firered_aed {

namespace {

// Weight, cross-KV and self-KV handles of one decoder block.
constexpr std::uint64_t kDecoderWeightHandleBytes = sizeof(FireRedAedDecoderLayerWeights);
// Two tensor pointers per layer for each cache. The assertion below stops the build if the weight
// struct grows or pointers are not 8 bytes wide, so the quotes can't drift silently.
constexpr std::uint64_t kDecoderKvHandleBytes = 2 * sizeof(ggml_tensor*);
static_assert(kDecoderWeightHandleBytes == 192 && kDecoderKvHandleBytes == 16);

// Multiplies from left to right and fails on the first overflow instead of wrapping, as a wrapped
// quote would look small and be admitted. An empty list gives 1.
std::expected<std::uint64_t, std::string> product(std::initializer_list<std::uint64_t> factors, std::string_view label) {
    std::uint64_t out = 1;
    for (std::uint64_t f : factors) {
        if (__builtin_mul_overflow(out, f, &out)) return std::unexpected(fmt::format("{} quote overflowed", label));
    }
    return out;
}

std::expected<std::uint64_t, std::string> sum(std::initializer_list<std::uint64_t> terms, std::string_view label) {
    std::uint64_t out = 0;
    for (std::uint64_t t : terms) {
        if (__builtin_add_overflow(out, t, &out)) return std::unexpected(fmt::format("{} quote overflowed", label));
    }
    return out;
}

// Adds up 192 + 16 + 16 = 224 bytes per layer; 16 layers give 3072 + 256 + 256 = 3584.
std::expected<std::uint64_t, std::string> decoder_handle_bytes(std::uint64_t layers) {
    auto weights = product({layers, kDecoderWeightHandleBytes}, "firered-aed decoder weight handles");
    if (!weights) return weights;
    auto cross = product({layers, kDecoderKvHandleBytes}, "firered-aed cross-KV handles");
    if (!cross) return cross;
    auto self = product({layers, kDecoderKvHandleBytes}, "firered-aed self-KV handles");
    if (!self) return self;
    return sum({*weights, *cross, *self}, "firered-aed decoder handles");
}

// The host side of one request's decode: a logits row read back per step and the encoder rows
// staged for the cross-KV fill; a kept one-token graph holds the self-cache's worth at most.
std::expected<std::uint64_t, std::string> decoder_working_bytes(const FireRedConfig& c, std::uint64_t self_positions, std::uint64_t cross_rows,
                                                                bool reuse_decode_graph) {
    auto logits = product({c.vocab_size, 4}, "firered-aed decoder logits");
    if (!logits) return logits;
    auto rows = product({cross_rows, c.d_model, 4}, "firered-aed cross rows");
    if (!rows) return rows;
    auto working = sum({*logits, *rows}, "firered-aed decoder working bytes");
    // Serves two exits: an overflowed sum is returned as the error, and without a kept graph the
    // sum is already the answer.
    if (!working || !reuse_decode_graph) return working;
    // Keys and values (the first 2) at two bytes per f16 element (the last 2). With 16 layers,
    // width 1280 and 100 positions that is 8192000 bytes. A vocabulary of 8000 and 250 cross rows
    // need 32000 + 1280000 = 1312000, so the cache decides the result; the larger figure is taken,
    // not their sum.
    auto self_cache = product({2, c.decoder_n_layers, c.d_model, self_positions, 2}, "firered-aed resident self-cache");
    if (!self_cache) return self_cache;
    return std::max(*working, *self_cache);
}

std::expected<host_memory::HostStateQuote, std::string> quote(std::string id, std::uint64_t peak, std::uint64_t retained) {
    auto made = host_memory::new_host_state_quote(std::move(id), peak, retained);
    if (!made) return std::unexpected(made.error().detail);
    return std::move(*made);
}

}  // namespace

std::expected<host_memory::HostStateQuote, std::string> quote_firered_aed_encoder_layers(std::string_view path, std::uint64_t layers) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(layers, kFireRedAedEncoderLayerHandleBytes, &bytes)) {
        return std::unexpected(std::string("firered-aed encoder layer-handle quote overflowed"));
    }
    // Peak equals retained, since the quote covers just the handle table, which stays for the
    // owner's life: 16 layers of 272 bytes give 4352 for both.
    return quote(fmt::format("firered-aed-encoder-runtime:{}", path), bytes, bytes);
}

std::expected<host_memory::HostStateQuote, std::string> quote_firered_aed_decoder_handles(std::string_view path, const FireRedConfig& config,
                                                                                         const FireRedAedKvPlan& plan, FireRedAedDecodeOptions options) {
    using execution::KvStateKind;
    FirstFailure<std::string> run;
    if (auto bad = execution::check_kv_axis_span(plan.self, KvStateKind::SelfAttentionKv)) run.fail(bad->to_string());
    if (auto bad = execution::check_kv_axis_span(plan.cross, KvStateKind::CrossAttentionKv)) run.fail(bad->to_string());
    const auto retained = run.take([&] { return decoder_handle_bytes(config.decoder_n_layers); });
    const auto working = run.take([&] { return decoder_working_bytes(config, plan.self.resident, plan.cross.resident, options.reuse_decode_graph != 0); });
    const auto peak = run.take([&] { return sum({retained, working}, "firered-aed decoder peak"); });
    if (auto ok = std::move(run).status(); !ok) return std::unexpected(std::move(ok.error()));
    // Both resident sizes are part of the id, so decoders of one pack with different cache
    // capacities have distinct quotes.
    return quote(fmt::format("firered-aed-decoder-runtime:{}:self={}:cross={}", path, plan.self.resident, plan.cross.resident), peak, retained);
}

std::expected<std::uint64_t, std::string> firered_aed_encoder_layer_handle_bytes(const FireRedConformerEncoderRuntime& runtime) {
    return product({runtime.weights.layers.size(), kFireRedAedEncoderLayerHandleBytes}, "firered-aed encoder layer-handle");
}

std::expected<std::uint64_t, std::string> quote_firered_aed_decoder_layer_handles(const FireRedAedDecoderRuntime& runtime) {
    return decoder_handle_bytes(runtime.weights.layers.size());
}

// Reads sizes and the graph setting from the runtime itself, so the settings must be in place
// before this is called; the cross rows are those the runtime reports at that moment.
std::expected<std::uint64_t, std::string> firered_aed_staging_byte_counts(const FireRedAedDecoderRuntime& runtime) {
    return decoder_working_bytes(runtime.config, runtime.self_positions, runtime.cross.rows(), runtime.reuse_decode_graph);
}

}  // namespace vestral::models::firered_aed
