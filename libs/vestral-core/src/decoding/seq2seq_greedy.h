#pragma once
// The one greedy decoding loop every encoder-decoder and language-model family runs by itself,
// and the token pick and stop list the serve batch shares with it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/decode_stop_reason.h"
#include "decoding/phrase_bias.h"
#include "ggml_runtime/graph_lifecycle.h"
#include "ggml_runtime/job_cancel.h"

namespace vestral::decoding {

// What a decode that uses its whole generation budget gives: a failure carrying the partial work,
// or the tokens and text it made, as a decode that met its stop token does.
enum class BudgetEnd : std::uint8_t { Fails, KeepsOutput };

struct Seq2SeqGreedyRequest {
    std::vector<std::uint32_t> prompt_tokens;
    std::vector<std::uint32_t> extra_stop_token_ids;
    std::vector<std::uint32_t> first_step_suppressed_ids;
    std::vector<std::uint32_t> suppressed_ids;
    PhraseBias phrase_bias;
    std::size_t vocab_size = 0;
    std::size_t max_generated_tokens = 0;
    std::uint32_t eot_token_id = 0;
    BudgetEnd budget_end = BudgetEnd::Fails;
};

struct Seq2SeqStepInput {
    std::span<const std::uint32_t> prompt_tokens;
    std::span<const std::uint32_t> generated_tokens;
    std::size_t step_index = 0;
};

struct Seq2SeqStepLogits {
    std::vector<float> logits;
    std::optional<std::uint32_t> forced_token;
};

struct GreedyTokenPick {
    std::uint32_t token_id = 0;
    float probability = 0;
    bool is_stop = false;
};

struct Seq2SeqGreedyOutput {
    std::vector<std::uint32_t> tokens;
    std::vector<float> token_probabilities;
    std::string text;
    bool stopped_on_degenerate_repeat = false;
    bool used_up_budget = false;  // only under BudgetEnd::KeepsOutput
};

// A finished greedy run ended on a stop token, on the repeat guard or on its budget.
inline DecodeStopReason stop_reason_of(const Seq2SeqGreedyOutput& out) {
    if (out.used_up_budget) return DecodeStopReason::BudgetUsedUp;
    return out.stopped_on_degenerate_repeat ? DecodeStopReason::RepetitionStop : DecodeStopReason::EndToken;
}

struct Seq2SeqGreedyDecodeError {
    enum class Kind : std::uint8_t {
        NoInitialPromptToken, ZeroVocabSize, ZeroMaxGeneratedTokens, StepProducedNoLogits, LogitsWidthMismatch,
        NonFiniteLogits, SelectedTokenOutOfVocab, MaxGeneratedTokensReached, DecoderStepFailed, TokenizerDecodeFailed,
        CanceledByTranscriptionControl,
    };
    Kind kind;
    std::size_t step = 0;
    std::size_t width = 0;       // LogitsWidthMismatch: the row's width
    std::size_t vocab_size = 0;  // LogitsWidthMismatch, SelectedTokenOutOfVocab
    std::uint32_t token_id = 0;  // SelectedTokenOutOfVocab
    std::size_t max_generated_tokens = 0;
    std::vector<std::uint32_t> tokens;  // MaxGeneratedTokensReached keeps the partial work
    std::vector<float> token_probabilities;
    std::string message;  // DecoderStepFailed, TokenizerDecodeFailed

    static Seq2SeqGreedyDecodeError decoder_step_failed(std::string message);
    static Seq2SeqGreedyDecodeError tokenizer_decode_failed(std::string message);
    // A decoder step that the transcription control stopped.
    static Seq2SeqGreedyDecodeError canceled_at(std::size_t step) {
        Seq2SeqGreedyDecodeError error{Kind::CanceledByTranscriptionControl};
        error.step = step;
        return error;
    }
    std::string to_string() const { return to_string_for("seq2seq"); }
    // The same texts under a family's name: "{family} greedy decode ...".
    std::string to_string_for(std::string_view family) const;
};

using Seq2SeqStepResult = std::expected<Seq2SeqStepLogits, Seq2SeqGreedyDecodeError>;

// The family's decoder state; a step failure is reported as DecoderStepFailed.
class Seq2SeqGreedyDecoder {
public:
    virtual ~Seq2SeqGreedyDecoder() = default;
    virtual Seq2SeqStepResult run_decoder_step(const Seq2SeqStepInput& input) = 0;
    // The graph evidence behind the last step's logits, handed over once; none when nothing was
    // captured. The loop only forwards it to the GPU correctness trace.
    virtual std::optional<ggml_runtime::GraphLifecycleEvidence> take_step_correctness_record() { return std::nullopt; }
};

using LogitsHook = std::function<void(std::size_t step_index, std::span<float> row)>;

struct Seq2SeqLoopCallbacks {
    std::function<std::expected<std::string, Seq2SeqGreedyDecodeError>(std::span<const std::uint32_t>)> decode_text;
    std::function<void(std::size_t step_index, std::uint32_t token, bool is_stop)> on_token;  // optional
    LogitsHook logits_hook;                                                                   // optional
    std::function<void(std::size_t done, std::size_t total)> progress;                        // optional
    std::function<void(std::span<const std::uint32_t>)> partial_tokens;                       // optional
};

std::expected<Seq2SeqGreedyOutput, Seq2SeqGreedyDecodeError> seq2seq_greedy_decode_loop(
    const Seq2SeqGreedyRequest& request, Seq2SeqGreedyDecoder& decoder, const Seq2SeqLoopCallbacks& callbacks,
    const ggml_runtime::JobCancelToken& control);

// The token of one step: forced token, suppression, phrase-bias boost, then the argmax (ties to
// the lowest id) with its max-shifted softmax probability.
std::expected<GreedyTokenPick, Seq2SeqGreedyDecodeError> select_greedy_token(
    const Seq2SeqGreedyRequest& request, std::span<const std::uint32_t> generated_tokens, std::size_t step_index,
    Seq2SeqStepLogits step_logits, std::span<const std::uint32_t> stop_ids, const LogitsHook& logits_hook);

// End-of-text first, then the extra stop ids in order without repeats.
std::vector<std::uint32_t> collect_stop_token_ids(const Seq2SeqGreedyRequest& request);

float softmax_probability_of(std::span<const float> row, std::size_t index);
bool contains_token_id(std::uint32_t id, std::span<const std::uint32_t> ids);

}  // namespace vestral::decoding
