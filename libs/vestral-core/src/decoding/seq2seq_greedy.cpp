/*
 * Decodes greedily one token at a time: each step asks the decoder for a row of logits, picks one
 * token and hands the grown token list back for the next step. The loop checks the request first,
 * then runs until a stop token, the repeat guard, the budget, a cancel request or an error ends
 * it. Tokens and their probabilities sit in two lists that grow and shrink together, so an index
 * means the same step in both. Failures come back as values of one error type, whose kind tells
 * which of its other fields matter.
 */
#include "decoding/seq2seq_greedy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/assert.h"
#include "decoding/degenerate_repeat.h"
#include "decoding/row_scan.h"
#include "decoding/step_observer.h"
#include "execution/request_execution_receipt.h"

namespace vestral::decoding {

namespace {

using GreedyError = Seq2SeqGreedyDecodeError;
using GreedyKind = GreedyError::Kind;

// Finite, so that a row with suppressed ids still passes the all-finite check; with -infinity here
// a suppressed id in the row would end the step as NonFiniteLogits.
constexpr float kSuppressed = -1e30f;
// exp(-104) is below half the smallest float subnormal; exp(-17) below half the unit in the last
// place of 1, 2^-24.
constexpr float kExpZeroBelow = -104.0f;
constexpr float kExpBelowHalfUlpOfOne = -17.0f;

GreedyError make(GreedyKind kind, std::size_t step = 0) {
    GreedyError e{kind};
    e.step = step;
    return e;
}

GreedyError out_of_vocab(std::size_t step, std::size_t vocab, std::uint32_t token) {
    GreedyError e = make(GreedyKind::SelectedTokenOutOfVocab, step);
    e.vocab_size = vocab;
    e.token_id = token;
    return e;
}

// Answers for a forced token what the two suppress calls in select_greedy_token do to the row.
// Both must use the same lists, or a forced token could get past a list that binds the argmax.
bool suppressed_at(const Seq2SeqGreedyRequest& request, std::size_t step, std::uint32_t id) {
    return contains_token_id(id, request.suppressed_ids) ||
           (step == 0 && contains_token_id(id, request.first_step_suppressed_ids));
}

void suppress(std::span<float> row, std::span<const std::uint32_t> ids) {
    for (std::uint32_t id : ids) {
        if (id < row.size()) row[id] = kSuppressed;
    }
}

// Adds exp(row[i] - m) to s over [from, to) in row order, leaving out the values whose difference
// is below `below`. Eight values are first checked in lanes for any to add: most of a row has none,
// and the check alone costs a fraction of the serial compare per value.
void add_exponentials(std::span<const float> row, std::size_t from, std::size_t to, float m, float below, float& s) {
    constexpr std::size_t lanes = row_scan_detail::kLanes;
    std::size_t i = from;
    for (; i + lanes <= to; i += lanes) {
        int any = 0;
        // The negated compare is true for NaN, so a NaN reaches the sum and the caller turns it
        // into a probability of 0; written as >= it would drop out of the sum unnoticed.
        for (std::size_t j = 0; j < lanes; ++j) any |= !(row[i + j] - m < below);
        if (any == 0) continue;
        for (std::size_t j = 0; j < lanes; ++j) {
            const float d = row[i + j] - m;
            if (!(d < below)) s += std::exp(d);
        }
    }
    // Takes what is left when the range is no multiple of the lane count: with eight lanes, 20
    // values make two blocks and a tail of 4.
    for (; i < to; ++i) {
        const float d = row[i] - m;
        if (!(d < below)) s += std::exp(d);
    }
}

// The probability of `index` in a row whose largest value m (finite) first sits at `first`. The sum
// runs in row order without the adds that cannot change it: up to `first` those of an exponential
// that is zero (which also takes the exponential's slow path), after it, with the sum at 1 or
// more, those of one below half its unit in the last place.
float softmax_probability_below(std::span<const float> row, std::size_t index, float m, std::size_t first) {
    float s = -0.0f;
    // This range includes the maximum itself, which adds exp(0) = 1, so the sum is at least 1
    // before the second range starts and only there the tighter cut-off holds. For the row {1, 3,
    // 2}, with m = 3 and first = 1, the sum goes 0.135, 1.135, 1.503, which gives index 1 a
    // probability of 0.665.
    add_exponentials(row, 0, first + 1, m, kExpZeroBelow, s);
    // exp(-17) is about 4.1e-8 and 2^-24 about 6.0e-8, so 1 plus such a term rounds back to 1.
    add_exponentials(row, first + 1, row.size(), m, kExpBelowHalfUlpOfOne, s);
    if (!std::isfinite(s) || !(s > 0.0f)) return 0.0f;
    return std::min(1.0f, std::exp(row[index] - m) / s);
}

}  // namespace

GreedyError Seq2SeqGreedyDecodeError::decoder_step_failed(std::string message) {
    GreedyError e{GreedyKind::DecoderStepFailed};
    e.message = std::move(message);
    return e;
}

GreedyError Seq2SeqGreedyDecodeError::tokenizer_decode_failed(std::string message) {
    GreedyError e{GreedyKind::TokenizerDecodeFailed};
    e.message = std::move(message);
    return e;
}

std::string Seq2SeqGreedyDecodeError::to_string_for(std::string_view family) const {
    const std::string p = fmt::format("{} greedy decode ", family);
    switch (kind) {
        case GreedyKind::NoInitialPromptToken: return p + "requires at least one initial prompt token";
        case GreedyKind::ZeroVocabSize: return p + "requires vocab_size > 0";
        case GreedyKind::ZeroMaxGeneratedTokens: return p + "requires max_generated_tokens > 0";
        case GreedyKind::StepProducedNoLogits: return p + fmt::format("step {} produced no logits", step);
        case GreedyKind::LogitsWidthMismatch:
            return p + fmt::format("step {} logits width mismatch: got {}, expected vocab_size={}", step, width, vocab_size);
        case GreedyKind::NonFiniteLogits: return p + fmt::format("step {} logits contain non-finite values", step);
        case GreedyKind::SelectedTokenOutOfVocab:
            return p + fmt::format("step {} selected token id {} not in vocab_size={}", step, token_id, vocab_size);
        case GreedyKind::MaxGeneratedTokensReached: return p + fmt::format("reached max_generated_tokens={} before EOT", max_generated_tokens);
        case GreedyKind::DecoderStepFailed: return p + "decoder step failed: " + message;
        case GreedyKind::TokenizerDecodeFailed: return p + "tokenizer decode failed: " + message;
        case GreedyKind::CanceledByTranscriptionControl: return p + "canceled by transcription control";
    }
    return {};
}

bool contains_token_id(std::uint32_t id, std::span<const std::uint32_t> ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<std::uint32_t> collect_stop_token_ids(const Seq2SeqGreedyRequest& request) {
    std::vector<std::uint32_t> ids;
    ids.reserve(request.extra_stop_token_ids.size() + 1);
    ids.push_back(request.eot_token_id);
    for (std::uint32_t id : request.extra_stop_token_ids) {
        // The list already holds end-of-text, so a copy of it among the extras is dropped too:
        // end-of-text 2 with extras {5, 2, 5} gives {2, 5}.
        if (!contains_token_id(id, ids)) ids.push_back(id);
    }
    return ids;
}

// Serves the forced token, which need not hold the largest value, so the maximum and its first
// position are looked up here. A row whose maximum is not finite gives 0.
float softmax_probability_of(std::span<const float> row, std::size_t index) {
    VESTRAL_ASSERT(index < row.size(), "softmax index outside the logit row");
    const float m = row_max(row);
    if (!std::isfinite(m)) return 0.0f;
    return softmax_probability_below(row, index, m, static_cast<std::size_t>(std::find(row.begin(), row.end(), m) - row.begin()));
}

// Tries three cases in order: a forced token without a row, a forced token with a full row, then
// the argmax. A phrase bias rules out the first two, so the boosted row decides and the forced
// token is ignored. The row is edited in place, so a caller that needs the raw values has to copy
// them first.
std::expected<GreedyTokenPick, GreedyError> select_greedy_token(const Seq2SeqGreedyRequest& request,
                                                          std::span<const std::uint32_t> generated_tokens,
                                                          std::size_t step_index, Seq2SeqStepLogits step_logits,
                                                          std::span<const std::uint32_t> stop_ids,
                                                          const LogitsHook& logits_hook) {
    std::vector<float> row = std::move(step_logits.logits);
    const auto forced = step_logits.forced_token;
    const bool biased = !request.phrase_bias.empty();
    const std::size_t width = row.size();

    if (width == 0) {
        if (biased || !forced) return std::unexpected(make(GreedyKind::StepProducedNoLogits, step_index));
        if (*forced >= request.vocab_size) return std::unexpected(out_of_vocab(step_index, request.vocab_size, *forced));
        // Without a row there is nothing else to choose from, so a suppressed forced token fails
        // here; with a full row it falls through to the argmax.
        if (suppressed_at(request, step_index, *forced)) return std::unexpected(make(GreedyKind::StepProducedNoLogits, step_index));
        return GreedyTokenPick{*forced, 0.0f, contains_token_id(*forced, stop_ids)};
    }
    if (width != request.vocab_size) {
        GreedyError e = make(GreedyKind::LogitsWidthMismatch, step_index);
        e.width = width;
        e.vocab_size = request.vocab_size;
        return std::unexpected(std::move(e));
    }
    if (!biased && forced) {
        if (*forced >= width) return std::unexpected(out_of_vocab(step_index, width, *forced));
        if (!suppressed_at(request, step_index, *forced)) {
            // The hook runs before the probability is taken, so its edits can change the
            // probability but not the token. On this path the row has had neither suppression nor
            // the finite check.
            if (logits_hook) logits_hook(step_index, row);
            return GreedyTokenPick{*forced, softmax_probability_of(row, *forced), contains_token_id(*forced, stop_ids)};
        }
    }

    suppress(row, request.suppressed_ids);
    if (step_index == 0) suppress(row, request.first_step_suppressed_ids);
    request.phrase_bias.apply(row, generated_tokens);
    // Comes after suppression, so a NaN on a suppressed id has been overwritten by then, and
    // before the hook, whose edits are dealt with below.
    if (!row_all_finite(row)) return std::unexpected(make(GreedyKind::NonFiniteLogits, step_index));
    if (logits_hook) logits_hook(step_index, row);

    // The first id holding the largest value above -infinity (the hook may have put NaN or
    // infinities in the row).
    const float best = row_max(row);
    const auto at = best > -std::numeric_limits<float>::infinity() ? std::find(row.begin(), row.end(), best) : row.end();
    if (at == row.end()) return std::unexpected(make(GreedyKind::StepProducedNoLogits, step_index));
    const auto best_id = static_cast<std::uint32_t>(at - row.begin());
    // The same id serves as the index asked for and as the first position of the maximum, because
    // std::find stops at the first equal value.
    const float probability = std::isfinite(best) ? softmax_probability_below(row, best_id, best, best_id) : 0.0f;
    return GreedyTokenPick{best_id, probability, contains_token_id(best_id, stop_ids)};
}

std::expected<Seq2SeqGreedyOutput, GreedyError> seq2seq_greedy_decode_loop(const Seq2SeqGreedyRequest& request,
                                                                     Seq2SeqGreedyDecoder& decoder,
                                                                     const Seq2SeqLoopCallbacks& callbacks,
                                                                     const ggml_runtime::JobCancelToken& control) {
    VESTRAL_ASSERT(static_cast<bool>(callbacks.decode_text), "the greedy loop needs the tokenizer's decode");
    if (request.prompt_tokens.empty()) return std::unexpected(make(GreedyKind::NoInitialPromptToken));
    if (request.vocab_size == 0) return std::unexpected(make(GreedyKind::ZeroVocabSize));
    if (request.max_generated_tokens == 0) return std::unexpected(make(GreedyKind::ZeroMaxGeneratedTokens));

    const auto stop_ids = collect_stop_token_ids(request);
    std::vector<std::uint32_t> generated;
    std::vector<float> probabilities;
    bool stopped_on_repeat = false, used_up_budget = false;
    for (std::size_t step = 0;; ++step) {
        // Tested before the decoder runs, so a budget of 3 allows steps 0, 1 and 2, and the stop
        // token has to come within them. Here step equals the number of tokens generated.
        if (step >= request.max_generated_tokens) {
            if (request.budget_end == BudgetEnd::KeepsOutput) {
                used_up_budget = true;
                break;
            }
            GreedyError e = make(GreedyKind::MaxGeneratedTokensReached);
            e.max_generated_tokens = request.max_generated_tokens;
            e.tokens = std::move(generated);
            e.token_probabilities = std::move(probabilities);
            return std::unexpected(std::move(e));
        }
        // Cancelling is looked at once per step, between decoder calls; the error carries the step
        // but not the tokens made so far.
        if (ggml_runtime::cancel_requested(control)) return std::unexpected(GreedyError::canceled_at(step));
        // The decoder gets a view of the generated tokens that a later push_back can invalidate,
        // so it must not keep the view after the call.
        auto logits = decoder.run_decoder_step(Seq2SeqStepInput{request.prompt_tokens, generated, step});
        if (!logits) return std::unexpected(std::move(logits.error()));
        auto record = decoder.take_step_correctness_record();
        // An installed correctness trace or step observer wants the row as the decoder gave it,
        // before suppression and boosts; without one the pick works on the only copy.
        const auto trace = execution::current_receipt_scope();
        const bool observed = step_observer_installed();
        std::vector<float> raw_row = trace || observed ? logits->logits : std::vector<float>{};
        auto pick = select_greedy_token(request, generated, step, std::move(*logits), stop_ids, callbacks.logits_hook);
        if (!pick) return std::unexpected(std::move(pick.error()));
        if (trace) execution::record_seq2seq_step(*trace, record, pick->token_id, pick->is_stop ? 1 : 0, raw_row);
        if (observed) observe_greedy_step(step, raw_row, pick->token_id);
        if (callbacks.on_token) callbacks.on_token(step, pick->token_id, pick->is_stop);
        if (callbacks.progress) callbacks.progress(step + 1, request.max_generated_tokens);
        // The stop token has been reported to the callbacks but is not stored, so the output
        // tokens and the decoded text leave it out.
        if (pick->is_stop) break;
        generated.push_back(pick->token_id);
        probabilities.push_back(pick->probability);
        if (callbacks.partial_tokens) callbacks.partial_tokens(generated);
        if (auto repeat = find_degenerate_repeat(generated)) {
            std::fprintf(stderr,
                         "vestral_seq2seq_greedy_decode stage=greedy_decode event=degenerate_ngram_repeat status=tripped "
                         "step_index=%zu ngram_len=%zu repeats=%zu kept_tokens=%zu dropped_tokens=%zu\n",
                         step, repeat->ngram_len, repeat->repeats, repeat->kept_tokens, repeat->dropped_tokens);
            // Both lists are cut to the same length to stay aligned. The partial tokens are then
            // sent again, because the call above still showed the repeated tail.
            generated.resize(repeat->kept_tokens);
            probabilities.resize(repeat->kept_tokens);
            if (callbacks.partial_tokens) callbacks.partial_tokens(generated);
            stopped_on_repeat = true;
            break;
        }
    }
    // Stop token, repeat guard and a budget that keeps its output all arrive here. A stop at step
    // 0 passes an empty token list.
    auto text = callbacks.decode_text(generated);
    if (!text) return std::unexpected(std::move(text.error()));
    return Seq2SeqGreedyOutput{std::move(generated), std::move(probabilities), std::move(*text), stopped_on_repeat, used_up_budget};
}

}  // namespace vestral::decoding
