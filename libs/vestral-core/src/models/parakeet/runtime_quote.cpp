#include "models/parakeet/runtime_quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "decoding/runtime_memory_quote.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::models::parakeet {

namespace {

using Bytes = std::expected<std::uint64_t, StageFailure>;
constexpr std::string_view kOwner = "parakeet";
constexpr std::string_view kQuoteStage = "parakeet_runtime_memory";

StageFailure shared_failure(decoding::RuntimeMemoryQuoteError error) {
    // The shared routines have noted it already.
    return StageFailure{"model_runtime_memory", std::move(error.message)};
}

Bytes add(std::uint64_t a, std::uint64_t b, std::string_view label) {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::unexpected(parakeet_runtime_memory_overflow(label));
    return out;
}

Bytes product(std::uint64_t count, std::uint64_t size, std::string_view label) {
    auto bytes = decoding::quote_element_bytes_checked(count, size, kOwner, label);
    if (!bytes) return std::unexpected(shared_failure(std::move(bytes.error())));
    return *bytes;
}

Bytes named(const ggml_runtime::GgufTensorIndex& index, std::string_view name, bool with_values) {
    auto bytes = decoding::quote_named_tensor_bytes(index, name, with_values, kOwner);
    if (!bytes) return std::unexpected(shared_failure(std::move(bytes.error())));
    return *bytes;
}

Bytes f32_size(const ggml_runtime::GgufTensorIndex& index, std::string_view name) {
    auto bytes = decoding::quote_tensor_f32_bytes(index, name, kOwner);
    if (!bytes) return std::unexpected(shared_failure(std::move(bytes.error())));
    return *bytes;
}

// The width a TDT pack's absent linear or convolution bias would have.
std::uint64_t synthetic_bias_width(std::string_view slot, const EncoderQuoteInput& input) {
    if (slot == "ff1.up.bias" || slot == "ff2.up.bias") return input.ffn_dim;
    if (slot == "conv.pw1.bias") return 2 * input.hidden_size;
    return input.hidden_size;
}

Bytes synthetic_bias_bytes(std::string_view name, std::uint64_t width) {
    auto values = product(width, 4, "synthetic tensor values");
    if (!values) return values;
    auto bytes = add(name.size(), 8, "synthetic parakeet tensor bytes");
    if (!bytes) return bytes;
    return add(*bytes, *values, "synthetic parakeet tensor bytes");
}

// Binds `var` to the value of a checked step, or returns the step's failure.
#define PARAKEET_TRY(var, expr)                                                 \
    auto var##_result = (expr);                                                 \
    if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
    std::uint64_t var = *var##_result

Bytes subsampling_retained(const ggml_runtime::GgufTensorIndex& index, std::uint64_t& linear_f32) {
    std::uint64_t sum = 0, present = 0;
    for (int stage : {0, 2, 3, 5, 6}) {
        for (const char* part : {"weight", "bias"}) {
            const std::string name = fmt::format("enc.sub.layers.{}.{}", stage, part);
            if (ggml_runtime::find_gguf_tensor_entry(index, name) == nullptr) continue;
            PARAKEET_TRY(bytes, named(index, name, true));
            PARAKEET_TRY(next, add(sum, bytes, "parakeet subsampling retained bytes"));
            sum = next;
            ++present;
        }
    }
    PARAKEET_TRY(linear, named(index, "enc.sub.linear.weight", false));
    PARAKEET_TRY(linear_values, f32_size(index, "enc.sub.linear.weight"));
    linear_f32 = linear_values;
    PARAKEET_TRY(bias, named(index, "enc.sub.linear.bias", true));
    PARAKEET_TRY(with_linear, add(sum, linear, "parakeet subsampling retained bytes"));
    PARAKEET_TRY(with_bias, add(with_linear, bias, "parakeet subsampling retained bytes"));
    const std::uint64_t slots = std::bit_ceil(present + 2);
    PARAKEET_TRY(descriptors, product(slots, kHostWeightRecordBytes, "parakeet subsampling descriptors"));
    return add(with_bias, descriptors, "parakeet subsampling retained bytes");
}

// One layer's retained bytes; `bound` gets its matrices' f32 size and `fold` the BatchNorm temporaries.
Bytes layer_retained(const ggml_runtime::GgufTensorIndex& index, const EncoderQuoteInput& input, std::uint64_t n, std::uint64_t& bound,
                     std::uint64_t& fold) {
    std::uint64_t layer = 0;
    bound = 0;
    for (std::size_t slot = 0; slot < fastconformer::kLayerSlotCount; ++slot) {
        const std::string_view suffix = fastconformer::kLayerSlots[slot];
        const std::string name = fmt::format("enc.blk.{}.{}", n, suffix);
        if (ggml_runtime::find_gguf_tensor_entry(index, name) == nullptr) {
            if (input.linear_biases || !fastconformer::is_linear_bias_slot(slot)) {
                return std::unexpected(host_memory::stage_failure_from_string(
                    fmt::format("required parakeet tensor '{}' is missing from GGUF index", name), kQuoteStage));
            }
            PARAKEET_TRY(bytes, synthetic_bias_bytes(name, synthetic_bias_width(suffix, input)));
            PARAKEET_TRY(next, add(layer, bytes, "parakeet synthesized layer bias bytes"));
            layer = next;
            continue;
        }
        const bool matrix = fastconformer::is_matrix_slot(slot);
        PARAKEET_TRY(bytes, named(index, name, !matrix));
        PARAKEET_TRY(next, add(layer, bytes, "parakeet layer retained bytes"));
        layer = next;
        if (matrix) {
            PARAKEET_TRY(values, f32_size(index, name));
            PARAKEET_TRY(grown, add(bound, values, "parakeet layer bound construction bytes"));
            bound = grown;
        }
    }
    PARAKEET_TRY(scale, product(input.hidden_size, 4, "parakeet batchnorm scale temporary"));
    fold = scale;
    for (const char* part : {"weight", "bias", "mean", "var"}) {
        PARAKEET_TRY(bytes, named(index, fmt::format("enc.blk.{}.conv.bn.{}", n, part), true));
        PARAKEET_TRY(next, add(fold, bytes, "parakeet batchnorm fold temporary bytes"));
        fold = next;
    }
    return layer;
}

}  // namespace

StageFailure parakeet_runtime_memory_overflow(std::string_view label) {
    return host_memory::stage_failure_from_string(fmt::format("{} overflowed", label), kQuoteStage);
}

std::expected<std::uint64_t, StageFailure> checked_sum2_parakeet_bytes(std::uint64_t a, std::uint64_t b, std::string_view label) {
    const std::uint64_t parts[] = {a, b};
    auto sum = decoding::sum_quote_parts_checked(parts, kOwner, label);
    if (!sum) return std::unexpected(shared_failure(std::move(sum.error())));
    return *sum;
}

std::expected<std::uint64_t, StageFailure> checked_sum3_parakeet_bytes(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                                                       std::string_view label) {
    const std::uint64_t parts[] = {a, b, c};
    auto sum = decoding::sum_quote_parts_checked(parts, kOwner, label);
    if (!sum) return std::unexpected(shared_failure(std::move(sum.error())));
    return *sum;
}

std::string stage_failure_text(const StageFailure& failure) { return failure.stage + ": " + failure.detail; }

std::expected<EncoderWeightQuote, StageFailure> quote_fastconformer_encoder_weights(const ggml_runtime::GgufTensorIndex& index,
                                                                                    const EncoderQuoteInput& input) {
    PARAKEET_TRY(layer_records, product(input.n_layers, kLayerRecordBytes, "parakeet encoder layer descriptors"));
    PARAKEET_TRY(graph_descriptors, product(input.n_layers, kGraphLayerDescriptorBytes, "parakeet graph layer descriptors"));
    std::uint64_t linear_f32 = 0;
    PARAKEET_TRY(subsampling, subsampling_retained(index, linear_f32));
    PARAKEET_TRY(retained, add(subsampling, layer_records, "parakeet encoder retained bytes"));
    PARAKEET_TRY(peak, add(retained, linear_f32, "parakeet subsampling construction peak"));
    for (std::uint64_t n = 0; n < input.n_layers; ++n) {
        std::uint64_t bound = 0, fold = 0;
        PARAKEET_TRY(layer, layer_retained(index, input, n, bound, fold));
        PARAKEET_TRY(grown, add(retained, layer, "parakeet encoder retained bytes"));
        retained = grown;
        PARAKEET_TRY(with_bound, add(retained, bound, "parakeet layer construction peak"));
        PARAKEET_TRY(layer_peak, add(with_bound, fold, "parakeet layer construction peak"));
        peak = std::max(peak, layer_peak);
    }
    PARAKEET_TRY(head, named(index, input.head_weight, false));
    PARAKEET_TRY(head_bias, named(index, input.head_bias, true));
    PARAKEET_TRY(head_f32, f32_size(index, input.head_weight));
    PARAKEET_TRY(with_head, add(retained, head, "parakeet encoder tail retained bytes"));
    PARAKEET_TRY(tail_retained, add(with_head, head_bias, "parakeet encoder tail retained bytes"));
    PARAKEET_TRY(tail_peak, add(tail_retained, head_f32, "parakeet encoder tail construction peak"));
    PARAKEET_TRY(graph_peak, add(tail_retained, graph_descriptors, "parakeet graph construction peak"));
    return EncoderWeightQuote{tail_retained, std::max({peak, tail_peak, graph_peak}), graph_descriptors};
}

std::expected<ParakeetRuntimeQuote, StageFailure> quote_parakeet_ctc_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                      const ggml_runtime::GgufTensorIndex& index,
                                                                                      const ParakeetCtcRuntimeConfig& config,
                                                                                      std::string_view content_id) {
    auto tokenizer = decoding::quote_tokenizer_metadata(metadata, "parakeet-ctc");
    if (!tokenizer) return std::unexpected(shared_failure(std::move(tokenizer.error())));
    auto encoder = quote_fastconformer_encoder_weights(
        index, {"ctc.head.weight", "ctc.head.bias", config.n_layers, config.hidden_size, config.ffn_dim, true});
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    PARAKEET_TRY(retained, add(*tokenizer, encoder->graph_layer_descriptor_bytes, "parakeet-ctc quoted runtime retained bytes"));
    std::uint64_t peak = 0;
    if (__builtin_add_overflow(*tokenizer, encoder->peak_bytes, &peak)) {
        return std::unexpected(host_memory::stage_failure("parakeet-ctc quoted runtime peak overflowed", "parakeet_ctc_runtime_quote"));
    }
    auto host = host_memory::new_host_state_quote(fmt::format("parakeet-ctc-prepared-runtime:{}", content_id), peak, retained);
    if (!host) return std::unexpected(std::move(host.error()));
    return ParakeetRuntimeQuote{std::move(*host), encoder->retained_bytes, encoder->peak_bytes, encoder->graph_layer_descriptor_bytes};
}

std::expected<void, std::string> add_host_weight_bytes(const fastconformer::HostWeight& weight, std::uint64_t& sum, std::string_view label) {
    if (auto ok = host_memory::add_retained_capacity_bytes(sum, weight.name.capacity(), 1, fmt::format("{} name", label)); !ok) return ok;
    if (auto ok = host_memory::add_retained_capacity_bytes(sum, weight.dims.capacity(), 8, fmt::format("{} dims", label)); !ok) return ok;
    return host_memory::add_retained_capacity_bytes(sum, weight.values.capacity(), 4, fmt::format("{} values", label));
}

std::expected<std::uint64_t, std::string> measure_fastconformer_weight_bytes(const fastconformer::FastConformerEncoderWeights& weights) {
    std::uint64_t total = 0;
    if (auto ok = host_memory::add_retained_vec_bytes(total, weights.subsampling, "parakeet subsampling descriptors"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    for (const auto& w : weights.subsampling) {
        if (auto ok = add_host_weight_bytes(w, total, "parakeet subsampling tensor"); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = host_memory::add_retained_vec_bytes(total, weights.layers, "parakeet encoder layer descriptors"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    for (const auto& layer : weights.layers) {
        for (const auto& w : layer.slots) {
            if (auto ok = add_host_weight_bytes(w, total, "parakeet encoder layer tensor"); !ok) return std::unexpected(std::move(ok.error()));
        }
    }
    for (const auto* w : {&weights.head_weight, &weights.head_bias}) {
        if (auto ok = add_host_weight_bytes(*w, total, "parakeet encoder tail tensor"); !ok) return std::unexpected(std::move(ok.error()));
    }
    return total;
}

std::expected<std::uint64_t, std::string> layer_descriptor_bytes(const fastconformer::FastConformerEncoderRuntime& runtime) {
    std::uint64_t total = 0;
    if (auto ok = host_memory::add_retained_vec_bytes(total, runtime.layers, "parakeet graph layer descriptors"); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return total;
}

#undef PARAKEET_TRY

}  // namespace vestral::models::parakeet
