/*
 * Turns one request's encoder rows into text by greedy decoding. The token budget and the
 * cross-attention planes are settled first; then the shared seq2seq driver calls back into a step
 * adapter and a text decoder, which borrow the caller's runtime and vocabulary. State carried from
 * one step to the next lives in the runtime, and its decode graph residency is released before any
 * outcome of the loop is returned.
 */
#include "models/firered_aed/decoder/greedy_decode.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/first_failure.h"
#include "decoding/seq2seq_greedy_driver.h"
#include "decoding/spm_decode.h"
#include "models/firered_aed/decoder/decode_step.h"

namespace vestral::models::firered_aed {

namespace {

using GreedyError = decoding::Seq2SeqGreedyDecodeError;

// Lets the driver run steps on a runtime it borrows and must not outlive. Typed decoder errors
// become text here, since the driver has its own error type.
class Stepper final : public decoding::Seq2SeqGreedyDecoder {
public:
    explicit Stepper(FireRedAedDecoderRuntime& rt) : rt_(rt) {}
    decoding::Seq2SeqStepResult run_decoder_step(const decoding::Seq2SeqStepInput& input) override {
        auto step = decode_step_firered_aed(rt_, input.prompt_tokens, input.generated_tokens);
        if (!step) return std::unexpected(GreedyError::decoder_step_failed(step.error().to_string()));
        return decoding::Seq2SeqStepLogits{std::move(step->logits), step->token};
    }

private:
    FireRedAedDecoderRuntime& rt_;
};

}  // namespace

// The SOS prompt takes one row of the position table, hence the − 1: a table of 5000 gives 25
// tokens for 25 frames but 4999 for 6000. The check for less than 2 comes first because 0 would
// wrap in the unsigned subtraction and 1 would leave a budget of zero.
std::expected<std::uint64_t, std::string> firered_aed_generation_budget(const FireRedConfig& config, std::uint64_t encoder_frames) {
    if (encoder_frames == 0) return std::unexpected(std::string("firered-aed encoder output must contain at least one frame"));
    if (config.decoder_pe_len < 2) return std::unexpected(std::string("firered-aed decoder position cap must leave room for the SOS prompt"));
    return std::min(config.decoder_pe_len - 1, encoder_frames);
}

std::expected<std::string, std::string> firered_aed_token_text(std::span<const std::string> vocabulary, std::span<const std::uint32_t> ids) {
    // Control pieces go, and byte pieces with them: they are not turned into bytes.
    constexpr decoding::SpmDecodeOptions kOptions{.no_byte_fallback = true, .leading_space = static_cast<std::uint8_t>(decoding::SpmLeadingSpace::Trim)};
    // Views into the vocabulary's strings, so the vocabulary has to stay alive until the pieces
    // are joined.
    std::vector<std::string_view> pieces;
    for (std::uint32_t id : ids) {
        // With 3 entries, id 2 passes and id 3 fails the whole text rather than being dropped.
        if (id >= vocabulary.size()) return std::unexpected(fmt::format("firered token id {} out of range for vocab of {}", id, vocabulary.size()));
        pieces.emplace_back(vocabulary[id]);
    }
    return decoding::spm_decode_pieces(pieces, kOptions);
}

std::expected<FireRedGreedyResult, FireRedAedDecoderError> firered_aed_greedy_decode(FireRedAedDecoderRuntime& rt, std::span<const std::string> vocabulary,
                                                                                   std::span<const float> encoder_rows, std::uint64_t frames,
                                                                                   const ggml_runtime::JobCancelToken& control) {
    const FireRedConfig& c = rt.config;
    FirstFailure<FireRedAedDecoderError> ready;
    const std::uint64_t budget = ready.take([&] { return firered_aed_generation_budget(c, frames); }, &invalid_decoder_input);
    // Filling the planes also restarts the token history, so a runtime that served an earlier
    // request begins again at the prompt.
    ready.take([&] { return populate_firered_aed_cross_kv(rt, encoder_rows, frames); });
    if (auto ok = std::move(ready).status(); !ok) return std::unexpected(std::move(ok.error()));
    const decoding::Seq2SeqDecodeOptions options{{c.sos_token_id}, c.vocab_size, budget, c.eos_token_id, decoding::BudgetEnd::KeepsOutput};
    const decoding::DecodePolicyTokenizer policy_tokenizer;
    Stepper stepper(rt);
    const decoding::Seq2SeqTextDecoder text_decoder = [&](std::span<const std::uint32_t> ids) -> std::expected<std::string, GreedyError> {
        auto text = firered_aed_token_text(vocabulary, ids);
        if (!text) return std::unexpected(GreedyError::tokenizer_decode_failed(std::move(text.error())));
        return std::move(*text);
    };
    auto decoded = decoding::run_seq2seq_greedy_decode(kFireRedAedDecodePolicy, options, policy_tokenizer, std::nullopt, stepper, text_decoder, control);
    // Released whatever the decode returned; a decode failure is the one reported.
    auto released = release_firered_decode_graph_residency(rt);
    // The driver's failures (a cancel, a failed step or text decode) keep the driver's text.
    if (!decoded) return std::unexpected(invalid_decoder_input(decoded.error().to_string()));
    // A failed release discards even a finished decode: the caller gets text when both succeeded.
    if (!released) return std::unexpected(std::move(released.error()));
    return FireRedGreedyResult{std::move(decoded->text), std::move(decoded->tokens), decoding::stop_reason_of(*decoded)};
}

}  // namespace vestral::models::firered_aed
