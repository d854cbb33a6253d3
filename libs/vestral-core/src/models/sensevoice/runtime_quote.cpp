#include "models/sensevoice/runtime_quote.h"

#include <algorithm>
#include <fmt/format.h>

#include "common/checked_math.h"
#include "models/sensevoice/encoder_runtime.h"
#include "models/sensevoice/weights.h"

namespace vestral::models::sensevoice {

namespace {

using decoding::RuntimeMemoryQuoteError;
constexpr std::string_view kFamily = "sensevoice";

std::expected<std::uint64_t, RuntimeMemoryQuoteError> named(const ggml_runtime::GgufTensorIndex& index, std::string_view name, bool values) {
    return decoding::quote_named_tensor_bytes(index, name, values, kFamily);
}

std::expected<std::uint64_t, RuntimeMemoryQuoteError> f32_copy_bytes(const ggml_runtime::GgufTensorIndex& index, std::string_view name) {
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(index, name);
    if (entry == nullptr) return std::unexpected(decoding::runtime_memory_quote_error(kFamily, fmt::format("required tensor '{}' is missing", name)));
    std::uint64_t elements = 1;
    for (std::uint64_t d : entry->dims) {
        if (__builtin_mul_overflow(elements, d, &elements)) {
            return std::unexpected(decoding::runtime_memory_quote_error(kFamily, fmt::format("tensor '{}' element overflowed", name)));
        }
    }
    return decoding::quote_element_bytes_checked(elements, 4, kFamily, name);
}

}  // namespace

std::uint64_t quote_sensevoice_graph(std::uint64_t n_layers, std::uint64_t tp_layers) {
    return (n_layers + tp_layers) * sizeof(SenseVoiceGraphLayer) + sizeof(SenseVoiceEncoderRuntime);
}

std::expected<SenseVoiceWeightQuote, RuntimeMemoryQuoteError> quote_sensevoice_weights(const ggml_runtime::GgufTensorIndex& index,
                                                                                      const SenseVoiceGeometry& g) {
    decoding::MaterializationTracker tracker{kFamily};
    const struct {
        SenseVoiceStack stack;
        std::uint64_t layers;
        const char* descriptors;
        const char* storage;
        const char* batch;
    } stacks[] = {
        {SenseVoiceStack::Encoder, g.n_layers, "encoder layer descriptors", "encoder layer descriptor storage", "encoder layer dequantization batch"},
        {SenseVoiceStack::Transcription, g.tp_layers, "transcription layer descriptors", "transcription layer descriptor storage",
         "transcription layer dequantization batch"},
    };
    for (const auto& s : stacks) {
        auto descriptors = decoding::quote_element_bytes_checked(s.layers, sizeof(SenseVoiceLayerTensors), kFamily, s.descriptors);
        if (!descriptors) return std::unexpected(descriptors.error());
        if (auto ok = decoding::check_materialized_tensor_bytes(tracker, *descriptors, *descriptors, s.storage); !ok) return std::unexpected(ok.error());
        for (std::uint64_t layer = 0; layer < s.layers; ++layer) {
            auto batch = quote_sensevoice_layers(index, s.stack, layer);
            if (!batch) return std::unexpected(batch.error());
            if (auto ok = decoding::check_materialized_tensor_bytes(tracker, batch->materialized, batch->retained, s.batch); !ok) {
                return std::unexpected(ok.error());
            }
        }
    }
    auto head_full = named(index, "ctc.head.weight", true);
    auto head_kept = named(index, "ctc.head.weight", false);
    auto bias = named(index, "ctc.head.bias", true);
    for (const auto* part : {&head_full, &head_kept, &bias}) {
        if (!*part) return std::unexpected(part->error());
    }
    const auto head_m = checked_add(*head_full, *bias), head_r = checked_add(*head_kept, *bias);
    if (!head_m || !head_r) return std::unexpected(decoding::quote_helper_overflow(kFamily, "CTC head dequantization batch"));
    if (auto ok = decoding::check_materialized_tensor_bytes(tracker, *head_m, *head_r, "CTC head dequantization batch"); !ok) {
        return std::unexpected(ok.error());
    }
    for (const char* name : {"embed.prompt.weight", "frontend.cmvn.neg_mean", "frontend.cmvn.inv_stddev", "enc.after_norm.weight",
                             "enc.after_norm.bias", "tp.norm.weight", "tp.norm.bias"}) {
        auto bytes = named(index, name, true);
        if (!bytes) return std::unexpected(bytes.error());
        if (auto ok = decoding::check_materialized_tensor_bytes(tracker, *bytes, *bytes, "retained tail tensor"); !ok) return std::unexpected(ok.error());
    }
    SenseVoiceWeightQuote out{tracker.peak_bytes, tracker.retained_bytes, quote_sensevoice_graph(g.n_layers, g.tp_layers), 0, 0, 0};
    const std::pair<const char*, std::uint64_t*> copies[] = {{"embed.prompt.weight", &out.prompt_embedding_bytes},
                                                             {"frontend.cmvn.neg_mean", &out.cmvn_mean_bytes},
                                                             {"frontend.cmvn.inv_stddev", &out.cmvn_inv_stddev_bytes}};
    for (auto [name, into] : copies) {
        auto bytes = f32_copy_bytes(index, name);
        if (!bytes) return std::unexpected(bytes.error());
        *into = *bytes;
    }
    return out;
}

std::expected<host_memory::HostStateQuote, std::string> quote_sensevoice_prepared_runtime(const ggml_runtime::GgufMetadata& metadata,
                                                                                        const ggml_runtime::GgufTensorIndex& index,
                                                                                        const SenseVoiceGeometry& geometry,
                                                                                        std::string_view quote_name) {
    auto tokenizer = decoding::quote_tokenizer_metadata(metadata, kFamily);
    if (!tokenizer) return std::unexpected(tokenizer.error().message);
    auto w = quote_sensevoice_weights(index, geometry);
    if (!w) return std::unexpected(w.error().message);
    auto overflow = [](std::string_view what) { return std::unexpected(fmt::format("{}: {} overflowed", kFamily, what)); };
    const auto clones = checked_add(w->cmvn_mean_bytes, w->cmvn_inv_stddev_bytes);
    if (!clones) return overflow("quoted frontend clones");
    const auto kept = checked_add(w->graph_handle_bytes, *tokenizer);
    const auto retained = kept ? checked_add(*kept, *clones) : std::nullopt;
    if (!retained) return overflow("quoted runtime retained bytes");
    const auto with_weights = checked_add(*clones, w->retained_bytes);
    const auto construction = with_weights ? checked_add(*with_weights, w->graph_handle_bytes) : std::nullopt;
    if (!construction) return overflow("quoted graph construction bytes");
    const auto peak = checked_add(std::max(w->peak_bytes, *construction), *tokenizer);
    if (!peak) return std::unexpected(std::string("sensevoice_runtime_quote: quoted runtime peak overflowed"));
    auto quote = host_memory::new_host_state_quote(fmt::format("sensevoice-prepared-runtime:{}", quote_name), *peak, *retained);
    if (!quote) return std::unexpected(fmt::format("{}: {}", quote.error().stage, quote.error().detail));
    return std::move(*quote);
}

}  // namespace vestral::models::sensevoice
