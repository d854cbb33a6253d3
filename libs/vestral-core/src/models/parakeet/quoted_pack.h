#pragma once
// What a Parakeet quote opened and checked, handed on to the build: the pack's metadata, its
// checked configuration, its tensor reader and the quote. A build takes these over, so a request
// opens its pack once.
#include <fmt/format.h>

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "models/parakeet/runtime_quote.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::parakeet {

template <class Config>
struct QuotedParakeetPack {
    ggml_runtime::GgufMetadata metadata;
    Config config;
    ggml_runtime::GgufTensorReader reader;
    ParakeetRuntimeQuote quote;
};

// Opens the tensor reader, checks the metadata with `check(metadata)` and quotes with
// `quote(metadata, index, config, content_id)`; each failure as the checkout reports it.
template <class Check, class Quote>
auto quote_parakeet_pack(const ggml_runtime::RuntimeSource& source, Check check, Quote quote)
    -> std::expected<QuotedParakeetPack<typename std::invoke_result_t<Check&, const ggml_runtime::GgufMetadata&>::value_type>, std::string> {
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(reader.error().to_string());
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(metadata.error().message);
    auto config = check(*metadata);
    if (!config) return std::unexpected(config.error().to_string());
    auto quoted = quote(*metadata, *reader->index, *config, ggml_runtime::runtime_source_content_id(source));
    if (!quoted) return std::unexpected(stage_failure_text(quoted.error()));
    return QuotedParakeetPack<std::remove_cvref_t<decltype(*config)>>{std::move(*metadata), *config, std::move(*reader), std::move(*quoted)};
}

}  // namespace vestral::models::parakeet
