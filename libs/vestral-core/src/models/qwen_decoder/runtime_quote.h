#pragma once
// What memory admission is told before a Qwen-style decoder runtime is built: its share of a
// family's prepared-runtime quote, and the retained bytes and construction peak of a whole runtime.
#include <cstdint>
#include <expected>
#include <string>

#include "models/qwen_decoder/decoder_contract.h"
#include "packs/gguf_tensor_index.h"
#include "registry/prepared_runtime_quote.h"

namespace vestral::models::qwen_decoder {

// The plans' bytes, the token embedding (as a descriptor when mapped, else an f32 copy), the
// output norm and the output matrix (a descriptor and its two raw dims under the graph logits
// head, else an f32 copy). The accumulator keeps what was added before a failure.
std::expected<void, registry::StageFailure> quote_qwen_decoder_plan(registry::PreparedRuntimeQuote& quote,
                                                                     const ggml_runtime::GgufTensorIndex& index,
                                                                     const QwenDecoderContract& contract);

struct QwenDecoderRuntimeQuote {
    std::uint64_t peak = 0;
    std::uint64_t retained = 0;
    bool operator==(const QwenDecoderRuntimeQuote&) const = default;
};

// Retained: logits head, layer handles and token embedding; peak: the largest of the head, the
// embedding beside the head, and everything retained, each on top of the plans.
std::expected<QwenDecoderRuntimeQuote, std::string> quote_qwen_decoder_runtime(const ggml_runtime::GgufTensorIndex& index,
                                                                              const QwenDecoderContract& contract, bool graph_logits);

}  // namespace vestral::models::qwen_decoder
