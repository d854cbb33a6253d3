/*
 * Turns one window's encoder output into a transcript by a greedy decode on a persistent decoder.
 * run_whisper_unified_runtime fills the decoder's cross cache, detects the language on a
 * multilingual pack if none was given, and lets the shared greedy driver call DecodeSession for
 * each step. The session feeds the self cache in strict position order and gathers metrics,
 * attention records and the poison flag. After the loop the tokens become text, word times and the
 * carried prompt. The cross cache must be filled before any decoder step, the language step
 * included.
 */
#include "models/whisper/executor/unified_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <span>
#include <utility>

#include "common/env.h"
#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "decoding/prompt_tokens.h"
#include "decoding/seq2seq_greedy_driver.h"
#include "ggml_runtime/trace_output.h"
#include "models/whisper/tokenizer/decoding_tokenizer.h"
#include "models/whisper/encoder/encoder_prelude.h"
#include "models/whisper/executor/greedy_decode.h"

namespace vestral::models::whisper {

using EK = WhisperExecutorError::Kind;
using decoding::Seq2SeqGreedyDecodeError;

namespace {

// The caller passes the number of tokens fed in the step as token_count, not the running total, so
// a step after the prompt reports 1. The poison flag is copied separately because of() is given
// only a kind and a text.
WhisperExecutorError runner_error(std::uint64_t step, std::uint64_t token_count, const WhisperDecoderGraphError& e) {
    WhisperExecutorError out = WhisperExecutorError::of(classify_decoder_graph_error(e),
                                                        fmt::format("runner '{}' step {} token_count {}: {}",
                                                                    kWhisperDecoderRunnerName, step, token_count, e.to_string()));
    out.runtime_poisoned = e.runtime_poisoned;
    return out;
}

// A failed full-graph step carries the shared greedy wording around the executor error.
std::string full_path_message(const WhisperExecutorError& e) {
    return fmt::format("seq2seq greedy decode decoder step failed: {}", e.to_string());
}

// Whitespace alone counts as no text, so a blank language option is handled like a missing one.
bool no_text(const std::optional<std::string>& text) {
    return !text || trim_unicode_whitespace(*text).empty();
}

// One decode step per driver call: the prompt first, then the last generated token.
class DecodeSession final : public decoding::Seq2SeqGreedyDecoder {
public:
    // The decoder and the tracer are held by reference, so both must outlive the session.
    DecodeSession(WhisperPersistentDecoder& decoder, const WhisperTracer& tracer, TraceInstant loop_start, bool anchors,
                  bool reusable_steps)
        : decoder_(decoder), tracer_(tracer), loop_start_(loop_start), anchors_(anchors), reusable_steps_(reusable_steps) {}

    decoding::Seq2SeqStepResult run_decoder_step(const decoding::Seq2SeqStepInput& input) override {
        const auto step_start = std::chrono::steady_clock::now();
        const std::uint64_t n = input.prompt_tokens.size(), h = input.generated_tokens.size();
        const std::uint64_t token_count = n + h;
        // With a prompt of 4, the first call feeds 4 tokens at offset 0. With 1 generated token it
        // feeds that one at offset 4, and with 2 the second at offset 5, as the earlier tokens are
        // already in the self cache.
        std::span<const std::uint32_t> feed = h > 0 ? input.generated_tokens.last(1) : input.prompt_tokens;
        const std::uint64_t offset = h > 0 ? token_count - 1 : 0;
        if (input.step_index % 16 == 0) {
            trace_decode_loop_progress(tracer_, "step_begin", input.step_index, token_count, completed_, loop_start_);
        }
        // The third value tells whether an earlier step fed the same number of tokens, so it has
        // to be read before the insert below. For a prompt of 4 it is false on the prompt step and
        // on the first single-token step, then true.
        DecodeStepMetrics metrics{input.step_index, token_count, seen_counts_.contains(feed.size()), 0, 0, 0, 0};
        seen_counts_.insert(feed.size());
        // Failures leave through here, so a failed step still gets its metrics line with the time
        // spent so far.
        auto fail = [&](std::string message) {
            metrics.total_us = elapsed_us(step_start);
            trace_decode_step_metrics(tracer_, false, metrics, loop_start_);
            return std::unexpected(Seq2SeqGreedyDecodeError::decoder_step_failed(std::move(message)));
        };
        // The cache must hold exactly the positions before offset. Without this test a skipped or
        // repeated step would put a token at the wrong position.
        if (offset != next_position_) {
            return fail(fmt::format("decoder self KV state mismatch: next_position={} position_offset={}", next_position_, offset));
        }
        // Cross-attention anchors need every step's attention weights, which only the full graph gives.
        const bool reusable = h > 0 && !anchors_ && reusable_steps_;
        // A failure of the reusable graph is reported as its own executor text; the full graph's
        // failures carry the shared greedy wording around it.
        auto step_failure = [&](const WhisperExecutorError& e) {
            // Once set, the flag stays set. The position mismatch above calls fail directly and
            // leaves the flag alone, as no graph has run by then.
            poisoned_ = poisoned_ || poisons_runtime(e);
            return fail(reusable ? e.to_string() : full_path_message(e));
        };
        const auto run_start = std::chrono::steady_clock::now();
        // Attention is not asked for on the prompt step, so each record belongs to one generated
        // token that was fed back.
        auto out = reusable ? decoder_.reusable_step(feed.back(), offset) : decoder_.step(feed, offset, anchors_ && h > 0);
        metrics.decoder_graph_run_us = elapsed_us(run_start);
        if (!out) return step_failure(runner_error(input.step_index, feed.size(), out.error()));
        std::vector<float>* logits = &out->logits;
        // Logits are indexed by token id, so a row of any other width must not reach the driver.
        if (logits->size() != decoder_.dims().vocab) {
            return step_failure(WhisperExecutorError::of(
                EK::DecoderExecution, fmt::format("runner '{}' returned {}logits width mismatch at step {}: got {}, expected {}",
                                                  kWhisperDecoderRunnerName, reusable ? "reusable " : "", input.step_index,
                                                  logits->size(), decoder_.dims().vocab)));
        }
        // The record is filed under the token that was fed, not the one these logits will pick.
        // Record 0 thus belongs to generated token 0, and so on.
        if (!out->cross_attention.empty()) records_.push_back({feed.back(), std::move(out->cross_attention)});
        step_evidence_ = out->evidence;
        // Position and count move on only after a good step, so a failed one leaves both where
        // they were.
        next_position_ += feed.size();
        ++completed_;
        metrics.total_us = elapsed_us(step_start);
        trace_decode_step_metrics(tracer_, true, metrics, loop_start_);
        if (completed_ % 16 == 0) {
            trace_decode_loop_progress(tracer_, "step_progress", input.step_index, token_count, completed_, loop_start_);
        }
        return decoding::Seq2SeqStepLogits{std::move(*logits), std::nullopt};
    }

    std::optional<ggml_runtime::GraphLifecycleEvidence> take_step_correctness_record() override {
        // The exchange empties the slot, so the evidence of one step is handed out at most once.
        return std::exchange(step_evidence_, std::nullopt);
    }

    std::uint64_t completed_steps() const { return completed_; }
    const std::vector<CrossAttentionRecord>& records() const { return records_; }
    // A failed step poisoned the runtime: the shared greedy error that carries it has only its text.
    bool poisoned_runtime() const { return poisoned_; }

private:
    WhisperPersistentDecoder& decoder_;
    const WhisperTracer& tracer_;
    TraceInstant loop_start_;
    // The number of positions fed so far, and so the only offset the next step may use.
    std::uint64_t next_position_ = 0;
    std::uint64_t completed_ = 0;
    std::set<std::uint64_t> seen_counts_;
    bool anchors_;
    bool reusable_steps_;
    bool poisoned_ = false;
    std::vector<CrossAttentionRecord> records_;
    std::optional<ggml_runtime::GraphLifecycleEvidence> step_evidence_;
};

// A failed policy look-up counts as a failed step carrying the look-up's text.
WhisperExecutorError decode_failure_to_executor_error(const decoding::Seq2SeqDecodeFailure& failure) {
    if (const auto* g = std::get_if<Seq2SeqGreedyDecodeError>(&failure.error)) return greedy_error_to_executor_error(*g);
    WhisperExecutorError error = greedy_error_to_executor_error(Seq2SeqGreedyDecodeError::decoder_step_failed(failure.to_string()));
    // The greedy error built above carries the look-up's failure as text alone, so the refusal is
    // set separately.
    error.request_refused = failure.refuses_request();
    return error;
}

std::expected<std::string, Seq2SeqGreedyDecodeError> decode_greedy_tokens(const WhisperTokenizer& tokenizer,
                                                                        std::span<const std::uint32_t> ids) {
    return transform_error(whisper_decode_tokens(tokenizer, std::vector<std::uint32_t>(ids.begin(), ids.end())),
                           [](const std::string& error) { return Seq2SeqGreedyDecodeError::tokenizer_decode_failed(error); });
}

}  // namespace

// Row i of logits belongs to token first_id + i. With first_id 100 and 10 rows, token 105 reads
// row 5 and token 110 is skipped as outside.
std::optional<std::string> pick_whisper_language(const WhisperTokenizer& tokenizer, std::span<const float> logits,
                                                 std::uint64_t first_id) {
    std::optional<std::string_view> best;
    float best_logit = 0;
    for (std::string_view code : whisper_language_codes) {
        auto id = whisper_token_id(tokenizer, fmt::format("<|{}|>", code));
        // The lower bound is tested before the subtraction, which would wrap for a smaller id.
        if (!id || *id < first_id || *id - first_id >= logits.size()) continue;
        const float logit = logits[*id - first_id];
        // A NaN taken as the first best could never be beaten, since every comparison with it is
        // false.
        if (!std::isfinite(logit)) continue;
        // Testing best first lets logits that are all negative still give a winner despite the
        // starting 0. On a tie the code listed first stays.
        if (!best || logit > best_logit) best = code, best_logit = logit;
    }
    if (!best) return std::nullopt;
    return std::string(*best);
}

std::optional<WhisperLanguageLogits> whisper_language_logits(WhisperPersistentDecoder& decoder, const WhisperTokenizer& tokenizer) {
    if (!tokenizer.sot_id) return std::nullopt;
    // Only the language rows of the output projection: the whole vocabulary's cost 1.0-1.4 % more of a
    // live snapshot of the fixture on 1 and 4 threads (vestral-bench-whisper snapshot_parts).
    const std::uint64_t vocab = decoder.dims().vocab;
    // These starting values form an empty range, so if no language token lies in the vocabulary,
    // first stays above last and the test after the loop catches it.
    std::uint64_t first = vocab, last = 0;
    for (std::string_view code : whisper_language_codes) {
        auto id = whisper_token_id(tokenizer, fmt::format("<|{}|>", code));
        if (!id || *id >= vocab) continue;
        first = std::min<std::uint64_t>(first, *id);
        last = std::max<std::uint64_t>(last, *id);
    }
    if (first > last) return std::nullopt;
    const std::uint32_t sot = *tokenizer.sot_id;
    // One unbroken range covers the ids found, gaps included: ids 100, 103 and 107 give first 100
    // and count 8. Rows in the gaps do no harm, as pick_whisper_language looks up known codes
    // only.
    const WhisperLogitRows rows{first, last - first + 1};
    // Decodes the start token alone at position 0. The real decode begins at position 0 again, so
    // it does not build on this step.
    auto out = decoder.step(std::span(&sot, 1), 0, false, rows);
    // A failed step or a wrong row count gives no language instead of an error, and the request
    // goes on without one.
    if (!out || out->logits.size() != rows.count) return std::nullopt;
    return WhisperLanguageLogits{first, std::move(out->logits)};
}

// The cross cache must already hold this window's encoder output, which the step attends to.
std::optional<std::string> detect_whisper_language(WhisperPersistentDecoder& decoder, const WhisperTokenizer& tokenizer) {
    auto logits = whisper_language_logits(decoder, tokenizer);
    if (!logits) return std::nullopt;
    return pick_whisper_language(tokenizer, logits->values, logits->first_id);
}

std::expected<void, WhisperExecutorError> prepare_whisper_cross_cache(const WhisperTracer& tracer, WhisperPersistentDecoder& decoder) {
    // The decoder can serve several requests, so a cache prepared earlier is kept and only its
    // content is filled anew.
    if (decoder.cross_cache_prepared()) return {};
    return transform_error(run_traced_stage(tracer, "decoder_persistent_cache_prepare", [&] { return decoder.prepare_cross_cache(); }),
                           &decoder_graph_error_to_executor_error);
}

std::expected<WhisperTranscript, WhisperExecutorError> run_whisper_unified_runtime(
    const WhisperTracer& tracer, const MaterializedWhisperRuntime& runtime, WhisperPersistentDecoder& decoder,
    const WhisperEncoderOutput& encoder, const WhisperRequestOptions& options) {
    // The guard lives for the whole function, so it spans the cache work and the language step as
    // well as the loop, which is also given the token itself.
    ggml_runtime::JobCancelTokenGuard cancel_guard(options.cancel);
    FirstFailure<WhisperExecutorError> run;
    // The prompt may be missing after a failure, because the chain is not checked until further
    // down.
    auto prompt = run.value([&] { return resolve_whisper_request_prompt(runtime.metadata, runtime.tokenizer, options); });
    run.then([&] { return prepare_whisper_cross_cache(tracer, decoder); });
    const std::uint64_t frames = encoder.frames;
    // Language detection and the decode both read what this writes, so it has to come before them.
    run.then([&] { return run_traced_stage(tracer, "decoder_persistent_cache", [&] { return decoder.populate_cross_cache(encoder.values); }); },
             &decoder_graph_error_to_executor_error);

    // Later decoder failures name the encoder runs they followed.
    const std::string prelude_detail = fmt::format("encoder prelude graph executed via runner '{}' (frames={}, hidden={})",
                                                   kWhisperPreludeRunnerName, frames, encoder.hidden);
    const std::string encoder_detail = fmt::format("encoder graph executed via runner '{}' (layers={}, frames={}, hidden={})",
                                                   encoder.runner, encoder.layers, frames, encoder.hidden);
    auto with_context = [&](WhisperExecutorError e) { return add_decoder_error_context(std::move(e), prelude_detail, encoder_detail); };
    if (env_var("VESTRAL_WHISPER_GGML_TRACE_ENCODER")) trace_whisper_stage("encoder_probe", "hidden", encoder.values, frames, encoder.hidden);

    // A missing prompt counts as length 0 merely to let the arithmetic go on, as run already holds
    // that failure.
    const std::uint64_t n = prompt ? prompt->size() : 0, m = runtime.metadata.decoder_context_length;
    run.refuse_if(n >= m, [&] {
        return with_context(WhisperExecutorError::of(
            EK::DecoderGraphUnsupported, fmt::format("decoder initial prompt len {} exhausts max_target_positions {}", n, m)));
    });
    // At n >= m the subtraction would wrap, so 0 is used; the refusal above covers that case.
    const std::uint64_t max_generated = n < m ? std::min<std::uint64_t>(m - n, kWhisperMaxGeneratedTokens) : 0;
    // The last generated token is never fed back, so it needs no row.
    const std::uint64_t last_position = n + max_generated - 1;
    // Without a planned row count there is nothing to hold the schedule against, and the check
    // passes.
    run.refuse_if(options.planned_self_kv_rows && last_position > *options.planned_self_kv_rows, [&] {
        return with_context(WhisperExecutorError::of(
            EK::DecoderGraphUnsupported, fmt::format("whisper greedy schedule requires {} self-KV rows, planner supplied {}",
                                                     last_position, *options.planned_self_kv_rows)));
    });
    // The steps above only collect failures. Past this line the prompt is known to be there and
    // the cross cache filled.
    if (!run) return run.failure();

    std::optional<std::string> language = no_text(options.language) ? std::nullopt : options.language;
    if (whisper_pack_is_multilingual(runtime.metadata) && !language) {
        if (auto detected_language = detect_whisper_language(decoder, runtime.tokenizer)) {
            WhisperRequestOptions detected = options;
            detected.language = *detected_language;
            // The first prompt was resolved without a language, so it is resolved again with the
            // detected one. If that fails, the first prompt stays in use.
            if (auto rebuilt = resolve_whisper_request_prompt(runtime.metadata, runtime.tokenizer, detected)) prompt = std::move(*rebuilt);
            language = std::move(detected_language);
        }
    }

    emit_whisper_trace_line(tracer, "decode_loop", "start", "na");
    const TraceInstant loop_start = std::chrono::steady_clock::now();
    // Attention is gathered only when word times are wanted and not left to the post-hoc method,
    // because gathering it rules out the reusable step graph.
    const bool cross_anchors = options.word_timestamps && !options.post_hoc_word_anchors;
    DecodeSession session(decoder, tracer, loop_start, cross_anchors, options.reusable_steps);
    WhisperDecodingTokenizer policy_tokenizer(runtime.tokenizer);
    const WhisperTokenizer& tokenizer = runtime.tokenizer;
    // Built after detection so that it takes the rebuilt prompt. The pack's metadata supplies the
    // end token only when the tokenizer has none.
    decoding::Seq2SeqDecodeOptions decode_options{*prompt, static_cast<std::size_t>(decoder.dims().vocab),
                                                  static_cast<std::size_t>(max_generated),
                                                  tokenizer.eot_id.value_or(runtime.metadata.eot_token_id)};
    auto decoded = decoding::run_seq2seq_greedy_decode(
        kWhisperGreedyPolicy, decode_options, policy_tokenizer, options.phrases, session,
        [&](std::span<const std::uint32_t> ids) { return decode_greedy_tokens(tokenizer, ids); }, options.cancel);

    WhisperTranscript out;
    out.outcome = "ok";
    out.language = std::move(language);
    std::vector<float> probabilities;
    if (decoded) {
        out.tokens = std::move(decoded->tokens);
        probabilities = std::move(decoded->token_probabilities);
        emit_whisper_trace_line(tracer, "decode_loop", "end", "ok", loop_start,
                                fmt::format("steps_executed={} generated_tokens={} max_generated_tokens={}",
                                            session.completed_steps(), out.tokens.size(), max_generated));
    } else if (const auto* g = std::get_if<Seq2SeqGreedyDecodeError>(&decoded.error().error);
               g && g->kind == Seq2SeqGreedyDecodeError::Kind::MaxGeneratedTokensReached) {
        // Reaching the token cap arrives as an error but carries the tokens made so far, so it
        // becomes a partial transcript with its own outcome. Any other error fails the request.
        out.tokens = g->tokens;
        probabilities = g->token_probabilities;
        out.outcome = "degraded-max-tokens-cap";
        emit_whisper_trace_line(tracer, "decode_loop", "end", out.outcome, loop_start,
                                fmt::format("steps_executed={} generated_tokens={} max_generated_tokens={}",
                                            session.completed_steps(), out.tokens.size(), max_generated));
        ggml_runtime::write_trace_line(fmt::format(
            "vestral_whisper_ggml_executor stage=decode_loop event=max_tokens_cap_degraded status=partial-returned "
            "max_generated_tokens={} generated_tokens={}",
            max_generated, out.tokens.size()));
    } else {
        emit_whisper_trace_line(tracer, "decode_loop", "end", "err", loop_start,
                                fmt::format("steps_executed={} max_generated_tokens={}", session.completed_steps(), max_generated));
        WhisperExecutorError failed = with_context(decode_failure_to_executor_error(decoded.error()));
        // Combining the two keeps a flag already set on the error and adds what the session saw.
        failed.runtime_poisoned = failed.runtime_poisoned || session.poisoned_runtime();
        return std::unexpected(std::move(failed));
    }

    // A second chain covers the work after the loop. A failure in it replaces the whole transcript
    // with an error, even one that was only cut at the cap.
    FirstFailure<WhisperExecutorError> finish;
    const std::string text = finish.then([&] { return whisper_decode_tokens(tokenizer, out.tokens); }, [](const std::string& error) {
        return WhisperExecutorError::of(EK::DecoderTokenDecode, fmt::format("whisper greedy decode tokenizer decode failed: {}", error));
    });
    // No text (silence) is a transcript without words, not a failure.
    out.text = std::string(trim_unicode_whitespace(text));
    // A negative duration counts as 0.
    out.end = std::max(options.duration_seconds, 0.0f);
    if (options.word_timestamps && !out.text.empty()) {
        // A decode cut back from a repetition keeps the anchors of the tokens it dropped.
        const std::span<const CrossAttentionRecord> anchors(session.records());
        // With 12 records and 9 tokens the first 9 records are used; with 3 records and 4 tokens,
        // all 3. The minimum is needed because first() must not ask for more than the span holds.
        const auto kept = anchors.first(std::min(anchors.size(), out.tokens.size()));
        // One method works from the attention records, the other from the finished tokens and the
        // window's start and end, so only the first needs anything gathered during the loop.
        out.words = finish.then([&] {
            return cross_anchors ? whisper_cross_attention_word_timestamps(tokenizer, kept, probabilities, out.end)
                                 : whisper_word_timestamps(out.tokens, out.start, out.end, probabilities, tokenizer);
        });
    }
    auto carried = finish.then([&] { return whisper_carry_prompt(tokenizer, options); });
    // The flag is taken before carried is moved into the call below.
    const bool carries = carried.has_value();
    out.carried_prompt_tokens = decoding::extend_prompt_tokens(carries, std::move(carried), out.tokens, kConditionedPreviousTokens);
    // The transcript is moved last, as the steps above still read its tokens and times.
    return std::move(finish).result(std::move(out));
}

}  // namespace vestral::models::whisper
