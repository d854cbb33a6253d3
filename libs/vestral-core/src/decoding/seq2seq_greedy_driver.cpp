/*
 * Binds a decode policy to the greedy loop: the policy shapes the prompt, picks the trace kind and
 * sets the text rule, and the caller's hooks are wired into the loop's callbacks. Partial and
 * final texts pass through the same text rule. Errors from the registry and from the loop leave in
 * one variant, so a caller can tell a refused request from a failed decode.
 */
#include "decoding/seq2seq_greedy_driver.h"

#include "common/overloaded.h"
#include "common/unicode_trim.h"
#include "decoding/seq2seq_trace.h"
#include "decoding/unfinished_text.h"

namespace vestral::decoding {

namespace {

using RegistryError = arch::BuiltinRegistryError;

// Hands each distinct non-empty partial text once, post-processed like the final text.
class PartialTextEmitter {
public:
    // Keeps references to the hooks and the decoder, so both must outlive the emitter.
    PartialTextEmitter(const Seq2SeqDecodeHooks& hooks, const Seq2SeqTextDecoder& decoder, DecodeTextRule rule)
        : hooks_(hooks), decoder_(decoder), rule_(rule) {}

    void emit(std::span<const std::uint32_t> tokens) {
        auto text = decoder_(tokens);
        // A partial list that does not decode is skipped without an error; the loop's decode of
        // the final tokens is what reports a failure.
        if (!text) return;
        // The next token completes a character cut short at the end.
        std::string shown(trim_unicode_whitespace(shown_so_far(apply_decode_text_policy(rule_, *text))));
        // A token that adds only whitespace at the end leaves the trimmed text as it was, so
        // nothing is sent for it.
        if (shown.empty() || shown == last_) return;
        last_ = shown;
        hooks_.partial_text(last_);
    }

private:
    const Seq2SeqDecodeHooks& hooks_;
    const Seq2SeqTextDecoder& decoder_;
    DecodeTextRule rule_;
    std::string last_;
};

}  // namespace

std::string Seq2SeqDecodeFailure::to_string() const {
    return std::visit(Overloaded{[](const RegistryError& e) { return arch::fmt_builtin_registry_error(e); },
                                 [](const Seq2SeqGreedyDecodeError& e) { return e.to_string(); }},
                      error);
}

bool Seq2SeqDecodeFailure::refuses_request() const {
    const auto* registry = std::get_if<RegistryError>(&error);
    // A failure from the greedy loop holds the other variant member, so get_if gives null and the
    // answer is false.
    return registry != nullptr && arch::refuses_request(*registry);
}

std::expected<Seq2SeqGreedyOutput, Seq2SeqDecodeFailure> run_seq2seq_greedy_decode(
    std::string_view decode_policy_id, const Seq2SeqDecodeOptions& options, const DecodePolicyTokenizer& tokenizer,
    const std::optional<std::vector<BiasPhrase>>& phrases, Seq2SeqGreedyDecoder& decoder, const Seq2SeqTextDecoder& text_decoder,
    const ggml_runtime::JobCancelToken& control, const Seq2SeqDecodeHooks& hooks) {
    auto policy = lookup_decode_policy(decode_policy_id);
    if (!policy) return std::unexpected(Seq2SeqDecodeFailure{std::move(policy.error())});
    auto request = build_decode_policy_prompt(*policy, options, tokenizer, phrases);
    if (!request) return std::unexpected(Seq2SeqDecodeFailure{std::move(request.error())});
    // Comes after the prompt is built, so a prompt error is reported ahead of this one.
    if (policy->kind == DecodePolicyKind::CtcGreedyV0) {
        return std::unexpected(
            Seq2SeqDecodeFailure{RegistryError{RegistryError::CtcPolicyInSeq2SeqLoop{std::string(decode_policy_id)}}});
    }

    const DecodeTraceKind trace = policy->trace_kind;
    PartialTextEmitter partial(hooks, text_decoder, policy->text_rule);
    Seq2SeqLoopCallbacks callbacks;
    callbacks.decode_text = text_decoder;
    callbacks.on_token = [trace](std::size_t step, std::uint32_t token, bool is_stop) { trace_greedy_token(trace, step, token, is_stop); };
    callbacks.logits_hook = [trace](std::size_t step, std::span<float> row) { trace_greedy_topk(trace, step, row); };
    callbacks.progress = hooks.progress;
    // Captures the local emitter by reference, which holds because the callbacks are used only
    // during the loop call below. Without a hook the callback stays empty and no per-token text
    // decode takes place.
    if (hooks.partial_text) callbacks.partial_tokens = [&partial](std::span<const std::uint32_t> tokens) { partial.emit(tokens); };

    auto output = seq2seq_greedy_decode_loop(*request, decoder, callbacks, control);
    if (!output) return std::unexpected(Seq2SeqDecodeFailure{std::move(output.error())});
    output->text = apply_decode_text_policy(policy->text_rule, output->text);
    return std::move(*output);
}

}  // namespace vestral::decoding
