/*
 * Provides a deterministic toy decoder for the serve-batch tests, along with a builder for its
 * requests. On the batch path, seed_row must give a row its audio before prefill hashes the
 * prompt, and decode_step then adds one token per row and hashes again. run_serial follows the
 * same arithmetic over a single private row, and its output is what batched replies are compared
 * with. Failures, callbacks and counters are static members shared by every user in the process,
 * so a test calls reset() first and sets its script before an owner thread can read it.
 */
#pragma once
// A serve-batch family whose decoder is a hash: each row keeps the token written at every
// position and the audio it was seeded with, and its logits hash the audio with the tokens
// below the row's total count. A stale row, a wrong position or a lost replay changes the
// tokens, so a batch run must give exactly the tokens of the request decoded alone.
#include <functional>
#include <string_view>
#include <vector>

#include "serve_batch/lane_entry.h"
#include "toy_hooks.h"

namespace vestral::serve_batch::testing {

struct HashRequest {
    decoding::Seq2SeqGreedyRequest greedy;
    uint64_t audio = 0;
    int group = 0;         // requests of different groups never share a batch
    bool refused = false;  // validate refuses it
    bool bad_row = false;  // seed_row fails for it
};

struct HashFamily : ToyHooks<HashRequest> {
    static constexpr size_t kVocab = 16;
    static constexpr uint32_t kEot = 15;
    static constexpr size_t kPositions = 64;

    using Request = HashRequest;
    struct Row {
        uint64_t audio = 0xbad;
        // The filler lies outside the 16-token vocabulary, so hashing a position that was not
        // written gives a different result from hashing any real token there.
        std::vector<uint32_t> kv = std::vector<uint32_t>(kPositions, 0xdead);
    };
    struct BatchRuntime {
        std::vector<Row> rows;
    };
    struct Resident {
        int serial_runs = 0;
    };

    // What the tests watch and script; reset by `reset()`.
    static inline std::vector<size_t> step_widths;
    static inline int builds = 0;
    static inline std::function<void(size_t step)> on_decode;
    // Zero-based step number counted since the last reset(), not per batch or per runtime.
    static inline std::optional<size_t> fail_decode_at;
    static inline bool wrong_logits_width = false;
    static inline bool fail_build = false;
    static inline std::function<void()> on_serial;
    static inline std::optional<ServeBatchError> serial_failure;
    static inline bool poison = false;  // the scripted failures poison the runtime
    static inline ServeBatchLaneRequest lane{true, false, ggml_runtime::BackendProvider::Cpu, "Cpu", 1};
    static void reset() {
        on_serial = nullptr;
        serial_failure.reset();
        poison = false;
        // Repeats the initializer of the member above; the two have to change together, or the
        // first test in a process sees another lane than later ones.
        lane = {true, false, ggml_runtime::BackendProvider::Cpu, "Cpu", 1};
        step_widths.clear();
        builds = 0;
        on_decode = nullptr;
        fail_decode_at.reset();
        wrong_logits_width = false;
        fail_build = false;
    }

    static constexpr std::string_view word = "toy";
    static inline const Seq2SeqDecoderState state{{kPositions, kPositions, kPositions}, {10, 10, 10}};

    // Hashes the tokens at positions 0 to total - 1, so total = 3 reads kv[0], kv[1] and kv[2].
    // The chain multiplies after each token, which makes the result depend on order as well as
    // content. kv is indexed unchecked, so total must not exceed kPositions.
    static std::vector<float> row_logits(const Row& row, uint64_t total) {
        uint64_t h = row.audio * 0x9e3779b97f4a7c15ull;
        for (uint64_t p = 0; p < total; ++p) h = (h ^ row.kv[p]) * 0xff51afd7ed558ccdull + p;
        std::vector<float> logits(kVocab);
        for (size_t v = 0; v < kVocab; ++v) {
            uint64_t x = (h + v) * 0xc4ceb9fe1a85ec53ull;
            x ^= x >> 29;
            // Scores run from 0.000 to 0.999 (a remainder of 437 gives 0.437), so the -1 given to
            // kEot below is under every other score.
            logits[v] = static_cast<float>(x % 1000) / 1000.0f;
        }
        logits[kEot] = -1.0f;  // requests end on their token budget
        return logits;
    }

    static ServeBatchError scripted_failure(std::string message) {
        ServeBatchError error = ServeBatchError::decode_failed(std::move(message));
        // poison is copied at the moment of the call, so it has to be set before an error is built
        // and stored in serial_failure.
        error.runtime_poisoned = poison;
        return error;
    }

    static const Seq2SeqDecoderState& decoder_state(const Request&) { return state; }
    static std::expected<BatchRuntime, ServeBatchError> build_batch_runtime(const Request&, size_t width) {
        if (fail_build) return std::unexpected(ServeBatchError::decode_failed("no memory"));
        // Counts successful builds only, since a scripted build failure has already returned.
        ++builds;
        return BatchRuntime{std::vector<Row>(width)};
    }
    static std::expected<void, ServeBatchError> check_batch_runtime(BatchRuntime&, const Request&) { return {}; }
    static void on_rebucket_runtime(BatchRuntime&) {}
    static std::expected<void, ServeBatchError> seed_row(BatchRuntime& runtime, size_t row, const Request& request) {
        if (request.bad_row) return std::unexpected(ServeBatchError::owner_failed("row"));
        // Only the audio is replaced. Tokens of an earlier occupant stay in kv, and the result is
        // right only if every position below the row's total is written again before it is hashed.
        runtime.rows.at(row).audio = request.audio;
        return {};
    }
    static std::expected<std::vector<float>, ServeBatchError> prefill(BatchRuntime& runtime, std::span<const uint32_t> prompt) {
        std::vector<float> logits;
        // Every row gets the same prompt, and the logits are joined in row order: two rows give 32
        // values, with row 1 starting at index 16.
        for (auto& row : runtime.rows) {
            std::ranges::copy(prompt, row.kv.begin());
            std::ranges::copy(row_logits(row, prompt.size()), std::back_inserter(logits));
        }
        return logits;
    }
    static std::expected<std::vector<float>, ServeBatchError> decode_step(BatchRuntime& runtime, const ServeBatchStepInputs& inputs) {
        // The number is taken before the push, so the first step is 0. A step that fails or throws
        // further down has already been counted.
        const size_t step = step_widths.size();
        step_widths.push_back(runtime.rows.size());
        if (on_decode) on_decode(step);
        // An empty optional equals no step number, so nothing fails unless a test asks for it.
        if (fail_decode_at == step) return std::unexpected(scripted_failure("boom"));
        if (inputs.tokens.size() != runtime.rows.size()) return std::unexpected(ServeBatchError::decode_failed("rows"));
        std::vector<float> logits;
        for (size_t r = 0; r < runtime.rows.size(); ++r) {
            auto& row = runtime.rows[r];
            // With position < total <= 64, the write to kv below stays in range. For a three-token
            // prompt and one generated token, the position is 3 and the total is 4.
            if (inputs.positions[r] >= inputs.total_token_counts[r] || inputs.total_token_counts[r] > kPositions)
                return std::unexpected(ServeBatchError::decode_failed("position"));
            row.kv[inputs.positions[r]] = inputs.tokens[r];
            std::ranges::copy(row_logits(row, inputs.total_token_counts[r]), std::back_inserter(logits));
        }
        // Leaves the result one value short of rows * kVocab, as a malformed decoder answer would
        // be.
        if (wrong_logits_width) logits.pop_back();
        return logits;
    }

    static ServeBatchLaneRequest lane_request(const Request&) { return lane; }
    static std::string lane_key(const Request& request, size_t width) {
        // Width is part of the key, so the same group at widths 2 and 4 uses two different lanes.
        return "group=" + std::to_string(request.group) + ":width=" + std::to_string(width);
    }

    // The request decoded alone, one row, straight through the same hooks.
    static std::expected<Output, ServeBatchError> run_serial(Resident& resident, const Request& request) {
        ++resident.serial_runs;
        // The callback comes before the scripted failure, so it can block or throw even when a
        // failure is also set.
        if (on_serial) on_serial();
        if (serial_failure) return std::unexpected(*serial_failure);
        auto state = validate(request);
        if (!state) return std::unexpected(std::move(state.error()));
        BatchRuntime runtime{std::vector<Row>(1)};
        if (auto seeded = seed_row(runtime, 0, request); !seeded) return std::unexpected(std::move(seeded.error()));
        const auto& prompt = request.greedy.prompt_tokens;
        auto logits = prefill(runtime, prompt);
        if (!logits) return std::unexpected(std::move(logits.error()));
        if (auto stepped = greedy_step(*state, std::move(*logits)); !stepped) return std::unexpected(std::move(stepped.error()));
        while (state->finish == SlotFinishReason::Running) {
            // The newest token is counted in total but is not in the row yet; it goes to total -
            // 1. After the prefill of three tokens and one generated token, total is 4 and kv[3]
            // is written.
            const uint64_t total = prompt.size() + state->generated_tokens.size();
            // Checked before another token is made. With a budget of 4, prefill supplies the first
            // token, three passes supply the rest, and the fourth pass stops here.
            if (state->generated_tokens.size() >= request.greedy.max_generated_tokens) {
                state->finish = SlotFinishReason::TokenBudget;
                break;
            }
            auto& row = runtime.rows[0];
            row.kv[total - 1] = state->generated_tokens.back();
            // Calls row_logits directly instead of decode_step, so step_widths, on_decode and
            // fail_decode_at concern batched decoding only.
            if (auto stepped = greedy_step(*state, row_logits(row, total)); !stepped) return std::unexpected(std::move(stepped.error()));
        }
        return finish_slot(std::move(*state));
    }
};

// The prompt is fixed, so two requests with equal audio and budget yield equal tokens. The last
// generated token is not written back, so the 64 positions of a row have room for a budget of up
// to 62.
inline HashFamily::Request hash_request(uint64_t audio, size_t max_tokens, int group = 0) {
    HashFamily::Request request;
    request.greedy = {.prompt_tokens = {1, 2, 3}, .extra_stop_token_ids = {}, .first_step_suppressed_ids = {}, .suppressed_ids = {},
                      .phrase_bias = {}, .vocab_size = HashFamily::kVocab, .max_generated_tokens = max_tokens, .eot_token_id = HashFamily::kEot};
    request.audio = audio;
    request.group = group;
    return request;
}

}  // namespace vestral::serve_batch::testing
