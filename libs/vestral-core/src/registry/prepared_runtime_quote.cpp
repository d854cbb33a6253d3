/*
 * Adds up the host bytes a prepared runtime will need, working from the GGUF index and metadata
 * and not from tensor data. The tensor, tokenizer and layer-table functions each turn their input
 * into byte counts and feed them to add_prepared_runtime_component, which keeps a running sum and
 * the largest single piece. finish_prepared_runtime_quote comes last and derives the peak from
 * those two numbers. A failure part way leaves the pieces already added in the quote, so a quote
 * that saw an error no longer describes a whole runtime.
 */
#include "registry/prepared_runtime_quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>

#include "common/checked_math.h"
#include "decoding/phrase_bias_encoding.h"
#include "decoding/text_table.h"

namespace vestral::registry {

namespace {

// Success always carries a non-null entry, so callers dereference it without a further check.
std::expected<const ggml_runtime::GgufTensorMetadata*, StageFailure> required_tensor(
    const ggml_runtime::GgufTensorIndex& index, std::string_view name) {
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(index, name);
    if (entry == nullptr) {
        return std::unexpected(prepared_runtime_quote_failure(fmt::format("required prepared-runtime tensor '{}' is missing from GGUF index", name)));
    }
    return entry;
}

// The label goes into the error text, so an overflow can be traced to the tensor or table that
// caused it.
std::expected<uint64_t, StageFailure> element_bytes(uint64_t count, uint64_t size, std::string_view label) {
    auto bytes = checked_mul(count, size);
    if (!bytes) return std::unexpected(prepared_runtime_quote_failure(fmt::format("{} logical byte count overflowed", label)));
    return *bytes;
}

}  // namespace

StageFailure prepared_runtime_quote_failure(std::string detail) {
    return host_memory::stage_failure_from_string(std::move(detail), kPreparedRuntimeQuoteStage);
}

// These strings become part of the resource id, so editing one changes the id of every quote for
// that runtime. A value outside the enum gives an empty name.
std::string_view prepared_runtime_type_name(PreparedRuntimeType type) {
    switch (type) {
        case PreparedRuntimeType::Whisper: return "vestral_core::models::whisper::ggml_executor::WhisperPreparedRuntime";
        case PreparedRuntimeType::CohereTranscribe: return "vestral_core::models::cohere::prepared_runtime::CoherePreparedRuntime";
        case PreparedRuntimeType::Qwen3Asr: return "vestral_core::models::qwen::prepared_runtime::Qwen3AsrPreparedRuntime";
        case PreparedRuntimeType::Moonshine: return "vestral_core::models::moonshine::prepared_runtime::MoonshinePreparedRuntime";
        case PreparedRuntimeType::MossTranscribeDiarize: return "vestral_core::models::moss_transcribe_diarize::prepared_runtime::MossTdPreparedRuntime";
        case PreparedRuntimeType::MossAdaptorWeights: return "vestral_core::models::moss_transcribe_diarize::adaptor_graph::MossAdaptorWeights";
        case PreparedRuntimeType::XasrZipformer: return "vestral_core::models::xasr_zipformer::runtime::XasrZipformerPreparedRuntime";
    }
    return "";
}

std::string prepared_runtime_resource_id(PreparedRuntimeType type, std::string_view content_id) {
    // The type name keeps two runtimes built from the same pack content apart, since their content
    // ids are equal.
    return fmt::format("prepared-runtime:{}:{}", prepared_runtime_type_name(type), content_id);
}

// Both totals are written only after the sum is known to fit, so an overflow leaves the quote as
// it was. Adding 100 and then 40 gives 140 retained with a largest component of 100.
std::expected<void, StageFailure> add_prepared_runtime_component(PreparedRuntimeQuote& quote, uint64_t bytes,
                                                                 std::string_view label) {
    auto retained = checked_add(quote.retained_bytes, bytes);
    if (!retained) return std::unexpected(prepared_runtime_quote_failure(fmt::format("{} retained-byte sum overflowed", label)));
    quote.retained_bytes = *retained;
    quote.largest_component_bytes = std::max(quote.largest_component_bytes, bytes);
    return {};
}

// Charges one tensor by the form it will have in host memory, which the rule names, and fails if
// the index lacks it.
std::expected<void, StageFailure> require_prepared_runtime_tensor(PreparedRuntimeQuote& quote,
                                                                  const ggml_runtime::GgufTensorIndex& index,
                                                                  std::string_view name, TensorByteRule rule) {
    auto entry = required_tensor(index, name);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Starting at 1 makes a tensor without dimensions count as one element, while a zero dimension
    // brings the count to 0. The product is checked under every rule, so even a StoredPayload
    // tensor fails if its element count overflows.
    uint64_t elements = 1;
    for (uint64_t d : (*entry)->dims) {
        auto next = checked_mul(elements, d);
        if (!next) return std::unexpected(prepared_runtime_quote_failure(fmt::format("tensor '{}' element count overflowed", name)));
        elements = *next;
    }
    uint64_t bytes = (*entry)->size_bytes;
    switch (rule) {
        case TensorByteRule::F32Values:
        case TensorByteRule::F16Values: {
            // The stored size is ignored here: an 80 by 384 tensor has 30720 elements and is
            // charged 122880 bytes as F32 or 61440 as F16, however the file encodes it.
            auto values = element_bytes(elements, rule == TensorByteRule::F32Values ? 4 : 2, name);
            if (!values) return std::unexpected(std::move(values.error()));
            bytes = *values;
            break;
        }
        case TensorByteRule::StoredPayload: break;
        case TensorByteRule::LargerOfF32AndStored: {
            auto values = checked_mul(elements, uint64_t{4});
            if (!values) return std::unexpected(prepared_runtime_quote_failure(fmt::format("tensor '{}' f32 byte count overflowed", name)));
            // Covers whichever form is bigger: 1000 elements stored in 2000 bytes are charged
            // 4000, but stored in 8000 bytes they are charged 8000.
            bytes = std::max(*values, bytes);
            break;
        }
    }
    return add_prepared_runtime_component(quote, bytes, name);
}

// Charges only the tensor's description, not its data. Name and dimensions go in as separate
// components, so a 19-byte name with two dimensions adds 35 bytes to the sum but offers 19, not
// 35, as a candidate for the largest piece.
std::expected<void, StageFailure> require_prepared_runtime_tensor_meta(PreparedRuntimeQuote& quote,
                                                                       const ggml_runtime::GgufTensorIndex& index,
                                                                       std::string_view name) {
    auto entry = required_tensor(index, name);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto added = add_prepared_runtime_component(quote, (*entry)->name.size(), "tensor metadata name"); !added) return added;
    return add_prepared_runtime_component(quote, 8 * uint64_t{(*entry)->dims.size()}, "tensor metadata dims");
}

std::expected<void, StageFailure> require_owned_tensor_metadata(PreparedRuntimeQuote& quote,
                                                                const ggml_runtime::GgufTensorIndex& index, std::string_view name) {
    auto entry = required_tensor(index, name);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // The same dimension bytes are charged twice below, under two labels: three dimensions cost 24
    // bytes each time, 48 in all.
    const uint64_t dims_bytes = 8 * uint64_t{(*entry)->dims.size()};
    const std::pair<uint64_t, std::string_view> parts[] = {{(*entry)->name.size(), "owned tensor metadata name"},
                                                          {(*entry)->type_name.size(), "owned tensor metadata type name"},
                                                          {dims_bytes, "owned tensor metadata dims"},
                                                          {dims_bytes, "owned tensor platform dims"}};
    for (const auto& [bytes, label] : parts) {
        if (auto added = add_prepared_runtime_component(quote, bytes, label); !added) return added;
    }
    return {};
}

namespace {

struct Texts {
    uint64_t count = 0, bytes = 0;
};

// The count and bytes of the list of texts at `key`; an absent key or one that is not a list of
// texts counts as empty.
std::expected<Texts, StageFailure> texts_of(const ggml_runtime::GgufMetadata& metadata, std::string_view key) {
    Texts t;
    const auto* list = ggml_runtime::find_metadata_value<std::vector<std::string>>(metadata, key);
    if (list == nullptr) return t;
    t.count = list->size();
    for (const auto& text : *list) {
        // Counts characters only; the string objects themselves are left to the callers to charge.
        auto sum = checked_add(t.bytes, uint64_t{text.size()});
        if (!sum) return std::unexpected(prepared_runtime_quote_failure("tokenizer metadata byte count overflowed"));
        t.bytes = *sum;
    }
    return t;
}

}  // namespace

std::expected<void, StageFailure> quote_prepared_bpe_tables(PreparedRuntimeQuote& quote, const ggml_runtime::GgufMetadata& metadata) {
    for (const auto& [key, label] : {std::pair{"tokenizer.ggml.tokens", "tokenizer token table"}, std::pair{"tokenizer.ggml.merges", "tokenizer merge table"}}) {
        auto texts = texts_of(metadata, key);
        if (!texts) return std::unexpected(std::move(texts.error()));
        // The table type works out its own size from the count and text bytes, so the quote
        // follows its layout. An absent list is still quoted, as a table of zero texts.
        auto bytes = decoding::TextTable::quoted_bytes(texts->count, texts->bytes);
        if (!bytes) return std::unexpected(prepared_runtime_quote_failure(fmt::format("{} is larger than a table holds", label)));
        if (auto added = add_prepared_runtime_component(quote, *bytes, label); !added) return added;
    }
    return {};
}

std::expected<void, StageFailure> quote_prepared_piece_tables(PreparedRuntimeQuote& quote, const ggml_runtime::GgufMetadata& metadata) {
    auto tokens = texts_of(metadata, "tokenizer.ggml.tokens");
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    std::optional<uint64_t> owned_text;
    // The bound makes the doubling exact: INT64_MAX doubled is 2^64 - 2, which still fits in 64
    // bits, while one byte more would wrap to 0.
    if (tokens->bytes <= uint64_t{INT64_MAX}) owned_text = 2 * tokens->bytes;
    if (!owned_text) return std::unexpected(prepared_runtime_quote_failure("tokenizer owned text quote overflowed"));
    if (auto added = add_prepared_runtime_component(quote, *owned_text, "tokenizer owned text"); !added) return added;
    // Both tables have one record per token, charged at the object's size. sizeof depends on the
    // standard library in use, so the same pack can give different quotes on different platforms.
    const std::tuple<uint64_t, uint64_t, std::string_view> tables[] = {
        {tokens->count, sizeof(std::string), "tokenizer id table"},
        {tokens->count, sizeof(decoding::PieceVocabulary::value_type), "tokenizer reverse-map payload"},
    };
    for (const auto& [count, size, label] : tables) {
        auto bytes = element_bytes(count, size, label);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (auto added = add_prepared_runtime_component(quote, *bytes, label); !added) return added;
    }
    return {};
}

std::expected<void, StageFailure> quote_u64_elements(PreparedRuntimeQuote& quote, uint64_t count, std::string_view label) {
    return quote_layer_table_elements(quote, count, 8, label);
}

// Charges the table as one component, so its full size, not that of one record, competes for the
// largest piece: 32 records of 48 bytes count as 1536.
std::expected<void, StageFailure> quote_layer_table_elements(PreparedRuntimeQuote& quote, uint64_t count, uint64_t record_size,
                                                             std::string_view label) {
    auto bytes = element_bytes(count, record_size, label);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return add_prepared_runtime_component(quote, *bytes, label);
}

// The peak allows for one more copy of the largest component on top of everything retained: 140
// retained with a largest of 100 gives a peak of 240. It is therefore never below the retained
// figure. The quote is taken by value because its resource id is moved out.
std::expected<host_memory::HostStateQuote, StageFailure> finish_prepared_runtime_quote(PreparedRuntimeQuote quote) {
    auto peak = checked_add(quote.retained_bytes, quote.largest_component_bytes);
    if (!peak) return std::unexpected(prepared_runtime_quote_failure("prepared-runtime construction peak overflowed"));
    return host_memory::new_host_state_quote(std::move(quote.resource_id), *peak, quote.retained_bytes);
}

}  // namespace vestral::registry
