/*
 * Decodes one request from encoder rows to text and segments. The token budget is worked out
 * first, the runtime is checked against it and the cross cache is filled, and then the shared
 * greedy loop drives the decoder through two small adapters, one for the tokenizer and one for the
 * step. The loop's output goes through a finishing step that chooses between speaker segments and
 * a single plain segment. Failures leave as decoder errors that also say whether the runtime is
 * poisoned or the request itself is refused.
 */
#include "models/cohere/greedy_decode.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "decoding/seq2seq_greedy_driver.h"
#include "decoding/word_timestamps.h"
#include "execution/encoder_decoder_plan_error.h"
#include "models/cohere/cross_cache.h"
#include "models/cohere/decode_step.h"
#include "models/cohere/speaker_segments.h"
#include "models/cohere/token_budget.h"

namespace vestral::models::cohere {

using DE = CohereDecoderGraphError;
using GreedyError = decoding::Seq2SeqGreedyDecodeError;

namespace {

// Lets the shared decode policy look up pieces and encode bias phrases with this family's
// tokenizer. It holds a reference, so the tokenizer must outlive it.
class CoherePolicyTokenizer final : public decoding::DecodePolicyTokenizer {
public:
    explicit CoherePolicyTokenizer(const CohereTokenizer& t) : t_(t) {}
    std::optional<std::uint32_t> token_to_id(std::string_view piece) const override { return t_.find(piece); }
    decoding::PhraseEncoding encode_phrase(std::string_view phrase) const override { return encode_cohere_phrase_bias(t_, phrase); }

private:
    const CohereTokenizer& t_;
};

// Runs one decoder step per call of the shared loop and remembers whether a failure has spoiled
// the runtime. The runtime is borrowed and must outlive the stepper.
class CohereStepper final : public decoding::Seq2SeqGreedyDecoder {
public:
    explicit CohereStepper(CohereDecoderRuntime& rt) : rt_(rt) {}
    decoding::Seq2SeqStepResult run_decoder_step(const decoding::Seq2SeqStepInput& input) override {
        // The step function receives the whole sequence, prompt first and then what was generated:
        // 10 prompt tokens and 3 generated ones make a prefix of 13. The member buffer is refilled
        // so its storage can be reused between steps.
        prefix_.assign(input.prompt_tokens.begin(), input.prompt_tokens.end());
        prefix_.insert(prefix_.end(), input.generated_tokens.begin(), input.generated_tokens.end());
        auto out = run_cohere_decode_step(rt_, prefix_, rt_.device_top1);
        if (!out) {
            // The loop's error carries text alone, so the poisoned state is kept here for the
            // caller to read afterwards. Once set it stays set.
            poisoned_ = poisoned_ || poisons_runtime(out.error());
            return std::unexpected(GreedyError::decoder_step_failed(out.error().to_string()));
        }
        return decoding::Seq2SeqStepLogits{std::move(out->logits), out->top1};
    }
    std::optional<ggml_runtime::GraphLifecycleEvidence> take_step_correctness_record() override {
        auto e = std::move(rt_.last_step_evidence);
        // Moving from an optional leaves it engaged, so without this reset the next call would
        // return a moved-from record as if it were new.
        rt_.last_step_evidence.reset();
        return e;
    }
    bool poisoned() const { return poisoned_; }

private:
    CohereDecoderRuntime& rt_;
    std::vector<std::uint32_t> prefix_;
    bool poisoned_ = false;  // a step failed on a lost device or a poisoned graph
};

std::expected<std::string, GreedyError> tokens_to_text(const CohereTokenizer& t, std::span<const std::uint32_t> ids) {
    return transform_error(cohere_token_text(t, ids), [](const auto& e) { return GreedyError::tokenizer_decode_failed(e.to_string()); });
}

// One segment over the whole duration, with the words spread over it, when words were asked for.
std::expected<std::vector<config::Segment>, DE> plain_segments(const CohereTokenizer& t, const std::string& text, std::span<const std::uint32_t> ids,
                                                               std::span<const float> probabilities, const CohereDecodeRequest& r) {
    // No segments is a valid outcome: the result then carries text and tokens alone.
    if (!r.word_timestamps) return std::vector<config::Segment>{};
    auto words = decoding::assign_seq2seq_word_timestamps(ids, probabilities, 0.0f, r.duration_seconds, decoding::DecodeTextRule::KeepText,
                                                          [&](std::span<const std::uint32_t> prefix) {
                                                              // Called for prefixes of the token list; the prefix
                                                              // length and the full length together let the
                                                              // tokenizer tell a partial list from the complete
                                                              // one.
                                                              auto text = cohere_token_text(t, prefix, decoding::spm_list_end(prefix.size(), ids.size()));
                                                              return transform_error(std::move(text), [](const auto& e) { return e.to_string(); });
                                                          });
    if (!words) return std::unexpected(DE::input_invalid(words.error()));
    // A segment without words or without text is not emitted, so whitespace-only output, already
    // trimmed to nothing, gives an empty list.
    if (words->empty() || text.empty()) return std::vector<config::Segment>{};
    config::Segment s;
    s.text = text;
    s.words = std::move(*words);
    // The comparison is false for a negative or NaN duration, so both end the segment at 0.
    s.end = r.duration_seconds > 0 ? r.duration_seconds : 0.0f;
    return std::vector<config::Segment>{std::move(s)};
}

}  // namespace

std::string fmt_cohere_greedy_decode_error(const GreedyError& e) { return e.to_string_for("cohere-transcribe"); }

std::expected<CohereDecodeResult, CohereDecoderGraphError> cohere_greedy_decode(CohereDecoderRuntime& rt, const CohereTokenizer& tokenizer,
                                                                               const CohereDecodeRequest& r, const CohereEncoderRows& rows,
                                                                               const ggml_runtime::JobCancelToken& control) {
    // The schedule depends on prompt length, encoder rows and the decoder's context limit, and
    // yields both the token budget and the number of self-attention cache positions.
    auto schedule = cohere_token_budget(r.prompt.size(), rows.rows, rt.hparams.decoder_max_ctx);
    if (!schedule) return std::unexpected(DE::input_invalid(schedule.error().to_string()));
    using execution::EncoderDecoderPlanError;
    constexpr auto kSelf = execution::KvStateKind::SelfAttentionKv;
    FirstFailure<DE> ready;
    ready.require(schedule->budget != 0, DE::shape_overflowed());
    // The runtime must have been planned for exactly this number of positions; a larger cache is
    // refused as well as a smaller one.
    ready.require(rt.plan.self.logical == schedule->cache_positions,
                  DE::input_invalid(EncoderDecoderPlanError{EncoderDecoderPlanError::Kind::LogicalShapeMismatch, "", kSelf, kSelf, {},
                                                            rt.plan.self.logical, schedule->cache_positions}
                                        .to_string()));
    ready.require(rt.n_seq == 1, DE::input_invalid("single cohere cross-cache population requires n_seq=1"));
    // Fills sequence 0, the one sequence there is when n_seq is 1. This must come before the first
    // step, since the decoder attends to the encoder rows through this cache.
    ready.take([&] { return populate_cohere_cross_cache(rt, 0, rows); });
    if (auto ok = ready.status(); !ok) return std::unexpected(ok.error());

    // With KeepsOutput, a run that uses up its budget still returns its tokens; the finish reason
    // below records it.
    const decoding::Seq2SeqDecodeOptions options{{r.prompt.begin(), r.prompt.end()}, rt.hparams.vocab_size, schedule->budget, r.end_of_text,
                                                 decoding::BudgetEnd::KeepsOutput};
    const CoherePolicyTokenizer policy_tokenizer(tokenizer);
    CohereStepper stepper(rt);
    const decoding::Seq2SeqTextDecoder text_decoder = [&](std::span<const std::uint32_t> ids) { return tokens_to_text(tokenizer, ids); };
    auto decoded = decoding::run_seq2seq_greedy_decode(kCohereDecodePolicy, options, policy_tokenizer, r.phrases, stepper, text_decoder, control);
    if (!decoded) {
        // The loop's error is a variant. A greedy error is formatted as it is; any other
        // alternative is first wrapped, by its text, as a failed step.
        const auto* g = std::get_if<GreedyError>(&decoded.error().error);
        DE failed = DE::input_invalid(fmt_cohere_greedy_decode_error(g ? *g : GreedyError::decoder_step_failed(decoded.error().to_string())));
        // The error was rebuilt from text, so both flags have to be carried over by hand:
        // poisoning comes from the stepper, refusal from the loop's own error.
        failed.runtime_poisoned = stepper.poisoned();
        failed.request_refused = decoded.error().refuses_request();
        return std::unexpected(std::move(failed));
    }
    const std::uint8_t finish = decoded->used_up_budget ? kCohereFinishedOnBudget : 0;
    return finish_cohere_decode(tokenizer, r, {std::move(decoded->text), std::move(decoded->tokens), finish, {}}, decoded->token_probabilities);
}

std::expected<CohereDecodeResult, CohereDecoderGraphError> finish_cohere_decode(const CohereTokenizer& tokenizer, const CohereDecodeRequest& r,
                                                                               CohereDecodeResult result, std::span<const float> probabilities) {
    // Trimming builds a separate string before the assignment, so the text is not overwritten
    // while it is still being read.
    result.text = std::string(trim_unicode_whitespace(result.text));
    // Two layers of result: an error ends the request, while an empty value means there are no
    // speaker segments and the plain path below applies.
    auto speakers = cohere_speaker_segments(tokenizer, r.prompt, result.tokens, r.duration_seconds);
    if (!speakers) return std::unexpected(speakers.error());
    if (*speakers) {
        // Speaker output replaces the trimmed text as well as the segments, and returning here
        // leaves the probabilities and the word request unused.
        result.text = std::move((*speakers)->text);
        result.segments = std::move((*speakers)->segments);
        return result;
    }
    // plain_segments reads `result` by reference and finishes before the lambda moves `result`
    // out, so the order is sound. An error skips the lambda.
    return transform_value(plain_segments(tokenizer, result.text, result.tokens, probabilities, r), [&](std::vector<config::Segment> segments) {
        result.segments = std::move(segments);
        return std::move(result);
    });
}

}  // namespace vestral::models::cohere
