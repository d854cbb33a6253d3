/*
 * Decodes one utterance greedily from the encoder's rows and shapes the outcome.
 * `moonshine_greedy_decode` fills the cross-attention cache, then hands the shared driver three
 * small adapters: a tokenizer for bias phrases, a stepper over the runtime and a function from ids
 * to text. `finish_moonshine_decode` then trims the text and, on request, adds word times.
 */
#include "models/moonshine/greedy_decode.h"

#include <fmt/format.h>

#include "common/unicode_trim.h"
#include "decoding/seq2seq_greedy_driver.h"
#include "decoding/word_timestamps.h"

namespace vestral::models::moonshine {

namespace {

using S = MoonshineGraphError::Stage;
using GreedyError = decoding::Seq2SeqGreedyDecodeError;

// No special tokens: the policy puts nothing in front of [bos].
class PolicyTokenizer final : public decoding::DecodePolicyTokenizer {
public:
    // Keeps a reference, so the tokenizer must outlive this object; in the decode below both end
    // with the call.
    explicit PolicyTokenizer(const MoonshineTokenizer& t) : t_(t) {}
    decoding::PhraseEncoding encode_phrase(std::string_view phrase) const override { return encode_moonshine_phrase_bias_entry(t_, phrase); }

private:
    const MoonshineTokenizer& t_;
};

// Lets the driver run the model one step at a time. The decoder state lives in the runtime it
// refers to, so a stepper belongs to one decode on a runtime at a time.
class Stepper final : public decoding::Seq2SeqGreedyDecoder {
public:
    explicit Stepper(MoonshineRuntime& rt) : rt_(rt) {}
    decoding::Seq2SeqStepResult run_decoder_step(const decoding::Seq2SeqStepInput& input) override {
        auto step = moonshine_decode_step(rt_, input.prompt_tokens, input.generated_tokens);
        if (!step) return std::unexpected(GreedyError::decoder_step_failed(step.error().to_string()));
        // Hands on both forms of a step's outcome, the logits and the top-1 id.
        return decoding::Seq2SeqStepLogits{std::move(step->logits), step->top1};
    }

private:
    MoonshineRuntime& rt_;
};

std::expected<std::string, GreedyError> tokens_to_text(const MoonshineTokenizer& t, std::span<const std::uint32_t> ids) {
    auto text = moonshine_token_text(t, ids);
    if (!text) return std::unexpected(GreedyError::tokenizer_decode_failed(text.error()));
    return *text;
}

std::unexpected<MoonshineGraphError> greedy_failure(std::string m) { return std::unexpected(MoonshineGraphError::invalid(S::Decoder, std::move(m))); }

}  // namespace

std::expected<MoonshineGreedyResult, MoonshineGraphError> moonshine_greedy_decode(MoonshineRuntime& rt, const MoonshineTokenizer& tokenizer,
                                                                                 const MoonshineEncoderOutput& rows, const MoonshineDecodeRequest& request,
                                                                                 const ggml_runtime::JobCancelToken& control) {
    // Must come before the first step, because the decoder attends to the encoder's rows through
    // this cache.
    if (auto ok = populate_moonshine_cross_cache(rt, rows); !ok) return std::unexpected(ok.error());
    const MoonshineGeometry& geo = rt.geometry;
    // The plan's self-attention span bounds the generation: [bos] and the tokens before the last.
    const std::uint64_t budget = std::max<std::uint64_t>(rt.self_logical, 1), total = budget + 1;
    // The prompt's one position counts too, so the budget must stay below the model's context.
    // With `max_ctx` 194 a budget of 193 needs 194 positions and passes; 194 would need 195 and is
    // refused. A span of 0 was raised to a budget of 1 above.
    if (budget >= geo.max_ctx) {
        return greedy_failure(fmt::format("moonshine decode schedule is invalid: decoder state '{}' semantic context requires prompt {} + generation {} = {} positions, "
                                   "exceeding model cap {}",
                                   "moonshine.decoder.self_kv", 1, budget, total, geo.max_ctx));
    }
    // The prompt is the begin token alone. Running out of budget keeps the text decoded so far
    // instead of failing the request.
    const decoding::Seq2SeqDecodeOptions options{{geo.bos_token_id}, geo.vocab_size, budget, geo.eos_token_id, decoding::BudgetEnd::KeepsOutput};
    const PolicyTokenizer policy_tokenizer(tokenizer);
    Stepper stepper(rt);
    const decoding::Seq2SeqTextDecoder text_decoder = [&](std::span<const std::uint32_t> ids) { return tokens_to_text(tokenizer, ids); };
    auto decoded = decoding::run_seq2seq_greedy_decode(kMoonshineDecodePolicy, options, policy_tokenizer, request.phrases, stepper, text_decoder, control);
    if (!decoded) {
        MoonshineGraphError failed = MoonshineGraphError::invalid(S::Decoder, decoded.error().to_string());
        // The driver's error is flattened to text here, so the mark that the request itself is at
        // fault has to be carried over separately.
        failed.request_refused = decoded.error().refuses_request();
        return std::unexpected(std::move(failed));
    }
    MoonshineGreedyResult result{std::move(decoded->text), {}, std::move(decoded->tokens), decoding::stop_reason_of(*decoded)};
    // Passes the probabilities beside the result, which has no place for them; the word timing
    // needs them.
    return finish_moonshine_decode(tokenizer, request, std::move(result), decoded->token_probabilities);
}

std::expected<MoonshineGreedyResult, MoonshineGraphError> finish_moonshine_decode(const MoonshineTokenizer& tokenizer, const MoonshineDecodeRequest& request,
                                                                                 MoonshineGreedyResult result, std::span<const float> probabilities) {
    // Trims the text alone. The token ids stay whole, and the word timing below works from them.
    result.text = std::string(trim_unicode_whitespace(result.text));
    if (!request.word_timestamps) return result;
    // Word times are placed between 0 and the clip's duration. The callback turns a prefix of the
    // ids into text and is told its length against the full list, so the end of the list can be
    // handled differently from a cut inside it.
    auto words = decoding::assign_seq2seq_word_timestamps(result.token_ids, probabilities, 0.0f, request.duration_seconds, decoding::DecodeTextRule::KeepText,
                                                          [&](std::span<const std::uint32_t> prefix) {
                                                              return moonshine_token_text(tokenizer, prefix, decoding::spm_list_end(prefix.size(), result.token_ids.size()));
                                                          });
    if (!words) return greedy_failure(words.error());
    // Without words or without text no segment is added here, and the result still counts as a
    // success.
    if (!words->empty() && !result.text.empty()) {
        config::Segment s;
        s.text = result.text;
        s.words = std::move(*words);
        // The segment spans the clip from its default start; a duration that is not positive gives
        // an end of 0.
        s.end = request.duration_seconds > 0 ? request.duration_seconds : 0.0f;
        result.segments.push_back(std::move(s));
    }
    return result;
}

}  // namespace vestral::models::moonshine
