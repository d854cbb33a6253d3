/*
 * Wraps the biased CTC decode in checks of the decode policy and, after a success, in an optional
 * trace of its tokens. The policy is looked up and validated first, then the phrases are
 * tokenized, and the decode runs last, so a bad policy is reported before any frame is read.
 * Failures of either sort come back in one variant, policy and tokenization errors as registry
 * errors.
 */
#include "decoding/ctc_traced_decode.h"

#include <algorithm>

#include "decoding/decode_policy.h"
#include "execution/request_execution_receipt.h"

namespace vestral::decoding {

namespace {

using arch::BuiltinRegistryError;

// Steps are numbered by token, not by frame, while evidence and logits are taken from the token's
// start frame. A token beyond the available rows is skipped and leaves a gap in the numbering.
void trace_ctc_tokens(const execution::ReceiptScopeHandles& handles, CtcFrames frames, const CtcDecodeOutput& output,
                      std::span<const ggml_runtime::GraphLifecycleEvidence> evidence_rows) {
    const std::size_t limit = std::min(evidence_rows.size(), frames.size());
    for (std::size_t i = 0; i < output.token_spans.size(); ++i) {
        const CtcTokenSpan& token = output.token_spans[i];
        const std::size_t frame = token.start_frame;
        if (frame >= limit) continue;
        execution::set_pending_evidence(*handles.receipt, i, evidence_rows[frame], true);
        execution::record_step_logits(*handles.receipt, i, frames[frame], false);
        execution::record_gpu_correctness_trace(handles, i, token.token_id, 0);
        execution::close_trace_step(handles, i);
    }
}

}  // namespace

std::expected<CtcDecodeOutput, CtcTracedDecodeError> run_ctc_decode_traced(
    std::string_view policy_id, CtcFrames frames, const CtcDecodeInputs& inputs, const CtcPhraseBiasInputs& phrase_bias,
    std::optional<std::span<const ggml_runtime::GraphLifecycleEvidence>> evidence_rows) {
    auto policy = lookup_decode_policy(policy_id);
    if (!policy) return std::unexpected(CtcTracedDecodeError{std::move(policy.error())});
    const std::string id(policy_id);
    if (policy->kind != DecodePolicyKind::CtcGreedyV0) {
        return std::unexpected(CtcTracedDecodeError{BuiltinRegistryError{BuiltinRegistryError::Seq2SeqPolicyInCtcPath{id}}});
    }
    // Required even when the inputs bring their own blank: the argument of value_or below is
    // evaluated regardless, and would dereference an empty optional.
    if (!policy->ctc_blank_token_id) {
        return std::unexpected(
            CtcTracedDecodeError{BuiltinRegistryError{BuiltinRegistryError::CtcPolicyWithoutBlankToken{id}}});
    }
    auto entries = tokenize_phrase_bias(phrase_bias.phrases, phrase_bias.encoder);
    if (!entries) return std::unexpected(CtcTracedDecodeError{phrase_bias_policy_error(id, std::move(entries.error()))});
    CtcDecodeConfig config{std::move(*entries), inputs.vocab_size, inputs.blank_token_id.value_or(*policy->ctc_blank_token_id)};
    auto output = decode_ctc_with_phrase_bias(std::move(config), frames, inputs.decode_text, inputs.progress);
    if (!output) return std::unexpected(CtcTracedDecodeError{std::move(output.error())});

    const auto& handles = execution::current_receipt_scope();
    // Rows are looked up by frame number, so a different count would pair tokens with the wrong
    // evidence; the trace is then left out and the output still returned.
    if (handles && evidence_rows && evidence_rows->size() == output->frame_count) {
        trace_ctc_tokens(*handles, frames, *output, *evidence_rows);
    }
    return output;
}

}  // namespace vestral::decoding
