/*
 * Supplies the scripted family that the serve batch tests plug into the real templates, along with
 * helpers that make requests and live slots. The runtime hooks write down what they were asked to
 * do in BatchRuntime, and tests read those records back or set its fields to force a result. The
 * build counter and failure switches are static and shared by the tests of a process, so a test
 * that relies on them must reset them first.
 */
#pragma once
// A serve-batch family without a model: its output is the slot's tokens and finish byte, and its
// prefill answers with logits the test scripts.
#include <optional>
#include <string_view>
#include <vector>

#include "serve_batch/rebucket.h"
#include "toy_hooks.h"

namespace vestral::serve_batch::testing {

struct ToyRequest {
    decoding::Seq2SeqGreedyRequest greedy;
    int group = 0;         // requests of different groups never share a batch
    bool refused = false;  // validate refuses it
    bool bad_row = false;  // seed_row fails for it
    // With 64 self-attention positions the last one is 63, which the rebucket test expects as the
    // dummy position.
    Seq2SeqDecoderState state{{64, 64, 64}, {10, 10, 10}};
};

struct ToyFamily : ToyHooks<ToyRequest> {
    using Request = ToyRequest;
    // Tests fill this with a positional brace list, so reordering the fields or inserting one in
    // the middle shifts their values.
    struct BatchRuntime {
        std::vector<float> prefill_logits;
        // While set, it wins over prefill_logits.
        std::optional<ServeBatchError> prefill_error;
        int prefills = 0;
        size_t width = 0;
        int checks = 0;
        std::vector<size_t> seeded_rows;
        std::vector<ServeBatchStepInputs> steps;
        bool position_reset = false;
    };
    // How many runtimes were built, and whether the next build or check fails.
    static inline int builds = 0;
    static inline bool fail_build = false;
    static inline bool fail_check = false;
    static constexpr std::string_view word = "toy";

    static std::expected<BatchRuntime, ServeBatchError> build_batch_runtime(const Request&, size_t width) {
        // Returns before the counter is raised, so builds holds successful builds only.
        if (fail_build) return std::unexpected(ServeBatchError::decode_failed("no memory"));
        ++builds;
        // Row r of the prefill peaks at token r + 1.
        std::vector<float> logits(width * 8, 0.0f);
        // The remainder keeps the peak off token 7, the stop id: row 5 peaks at 6 and row 6 wraps
        // to 0. A first token from a built runtime therefore never ends a slot.
        for (size_t r = 0; r < width; ++r) logits[r * 8 + (r + 1) % 7] = 5.0f;
        return BatchRuntime{std::move(logits), std::nullopt, 0, width, 0, {}, {}, false};
    }
    static std::expected<void, ServeBatchError> check_batch_runtime(BatchRuntime& runtime, const Request&) {
        // Counted before the failure switch is read, so refused checks are included.
        ++runtime.checks;
        if (fail_check) return std::unexpected(ServeBatchError::decode_failed("state mismatch"));
        return {};
    }
    static std::expected<void, ServeBatchError> seed_row(BatchRuntime& runtime, size_t row, const Request& request) {
        if (request.bad_row) return std::unexpected(ServeBatchError::owner_failed("row"));
        // Reached only when seeding succeeds; a failed row is not in the list.
        runtime.seeded_rows.push_back(row);
        return {};
    }
    static const Seq2SeqDecoderState& decoder_state(const Request& request) { return request.state; }
    static void on_rebucket_runtime(BatchRuntime& runtime) { runtime.position_reset = true; }
    static std::expected<std::vector<float>, ServeBatchError> decode_step(BatchRuntime& runtime, const ServeBatchStepInputs& inputs) {
        runtime.steps.push_back(inputs);
        // Flat logits of the right size, with one row per input token. The 8 has to match
        // kToyVocab, which is declared further down.
        return std::vector<float>(inputs.tokens.size() * 8, 0.0f);
    }
    static std::expected<std::vector<float>, ServeBatchError> prefill(BatchRuntime& runtime, std::span<const uint32_t>) {
        // Failed prefills count too.
        ++runtime.prefills;
        if (runtime.prefill_error) return std::unexpected(*runtime.prefill_error);
        return runtime.prefill_logits;
    }
};

inline constexpr size_t kToyVocab = 8;

// The three prompt tokens are why tests pass 3 as the prompt length, and the stop id 7 is the last
// id of the vocabulary.
inline ToyFamily::Request toy_request(size_t max_tokens = 16) {
    return {{.prompt_tokens = {1, 2, 3}, .extra_stop_token_ids = {}, .first_step_suppressed_ids = {}, .suppressed_ids = {},
             .phrase_bias = {}, .vocab_size = kToyVocab, .max_generated_tokens = max_tokens, .eot_token_id = 7},
            0, false, false, {{64, 64, 64}, {10, 10, 10}}};
}

using ToyTable = SlotTable<ToyFamily>;
using ToyReceiver = ChannelReceiver<ServeBatchReply<ToyFamily>>;

// A live slot holding `generated` and the receiving end of its reply.
inline ToyReceiver place_slot(ToyTable& table, size_t index, std::vector<uint32_t> generated, size_t max_tokens = 16) {
    auto [sender, receiver] = make_reply_channel<ServeBatchReply<ToyFamily>>();
    auto request = toy_request(max_tokens);
    SlotState<ToyFamily::Request> state{request, decoding::collect_stop_token_ids(request.greedy), std::move(generated), {}, SlotFinishReason::Running};
    // Gives every preset token a probability, so the two lists have equal length as they would
    // after real steps.
    state.token_probabilities.assign(state.generated_tokens.size(), 1.0f);
    table[index] = LiveSlot<SlotState<ToyFamily::Request>, ServeBatchRequestContext<ToyFamily>>{
        std::move(state), ServeBatchRequestContext<ToyFamily>{std::nullopt, std::move(sender), ggml_runtime::new_job_cancel_token()}};
    // The receiver is a structured binding, which a plain return would not move implicitly.
    return std::move(receiver);
}

}  // namespace vestral::serve_batch::testing
