/*
 * Binds the decoder's tail in steps that stop at the first failure: shape obligations, logits
 * head, token embedding. The kind stored with a failure later decides whether its text gets the
 * contract prefix. The retained-byte count is a separate sum over the finished head.
 */
#include "models/qwen_decoder/output_weights.h"

#include <cmath>

#include <fmt/format.h>

#include "host_memory/host_state_quote.h"

namespace vestral::models::qwen_decoder {

std::expected<QwenOutputWeights, QwenDecoderTailError> bind_qwen_llm_output_weights(const ggml_runtime::GgufTensorReader& reader,
                                                                                  const QwenDecoderContract& contract, float epsilon) {
    using Kind = QwenDecoderTailError::Kind;
    auto failed = [](Kind kind, std::string message) { return std::unexpected(QwenDecoderTailError{kind, std::move(message)}); };
    if (auto tail = check_qwen_decoder_tail(*reader.index, contract); !tail) return failed(Kind::TailContract, std::move(tail.error()));
    // The finiteness test is what catches NaN, which compares false with `<= 0`, as well as
    // positive infinity. An epsilon of 1e-6 passes; 0 and -1e-6 are refused before the head is
    // read.
    if (!std::isfinite(epsilon) || epsilon <= 0) return failed(Kind::LogitsHead, "logits head rms norm epsilon must be finite and positive");
    auto head = read_qwen_logits_head(reader, contract, epsilon);
    if (!head) return failed(Kind::LogitsHead, std::move(head.error()));
    const auto& g = contract.geometry;
    auto embedding = decoding::map_token_embedding(reader, contract.tail_names.token_embd, g.d_model, g.vocab_size);
    if (!embedding) return failed(Kind::TokenEmbedding, embedding.error().to_string());
    return QwenOutputWeights{std::move(*embedding), std::move(*head)};
}

std::string fmt_qwen_decoder_tail_error(const QwenDecoderTailError& error) {
    if (error.kind == QwenDecoderTailError::Kind::TailContract) return fmt::format("qwen decoder tail contract failed: {}", error.message);
    return error.message;
}

std::expected<std::uint64_t, std::string> qwen_logits_head_retained_bytes(const QwenLogitsHead& head) {
    std::uint64_t sum = 0;
    // Both terms go into the same sum, and the first one that fails ends the count with its own
    // error.
    if (auto added = host_memory::add_retained_vec_bytes(sum, head.norm, "qwen logits output norm"); !added) return std::unexpected(added.error());
    if (auto added = host_memory::add_retained_vec_bytes(sum, head.output, "qwen logits output weight f32"); !added) return std::unexpected(added.error());
    return sum;
}

}  // namespace vestral::models::qwen_decoder
