/*
 * Runs CTC greedy decoding over five fixed frames and checks the text, the steps traced into a
 * receipt and the error messages. The tests go through one decode helper, which passes the shared
 * frames and inputs to run_ctc_decode_on_actor along with converters that prefix an error with its
 * kind. For steps to be traced, a receipt must be installed before the decode and the evidence
 * must have one row per frame. Without either, decoding still succeeds and records nothing.
 */
#include "decoding/ctc_traced_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execution/request_execution_receipt.h"

namespace vestral::decoding {
namespace {

using ggml_runtime::GraphLifecycleEvidence;

// Blank is 0: frames decode to tokens 1 (frames 1-2) and 2 (frame 4).
const std::vector<std::vector<float>> kRows{{5, 0, 0}, {0, 5, 1}, {0, 5, 0}, {5, 0, 0}, {0, 1, 5}};

// The vocabulary size must match the three values in each row. The text callback joins the ids as
// digits, so a result of "12" shows directly that tokens 1 and 2 were emitted.
CtcDecodeInputs inputs() {
    CtcDecodeInputs in;
    in.vocab_size = 3;
    in.decode_text = [](std::span<const uint32_t> ids) -> std::expected<std::string, std::string> {
        std::string text;
        for (uint32_t id : ids) text += std::to_string(id);
        return text;
    };
    return in;
}

// The spans point into the namespace-level rows, so they stay valid after this function returns.
std::vector<std::span<const float>> frames() { return {kRows.begin(), kRows.end()}; }

std::vector<GraphLifecycleEvidence> evidence_rows(std::size_t count) {
    std::vector<GraphLifecycleEvidence> rows;
    // The last two fields are the row's position and the total. A list made one row short
    // therefore agrees with itself, and what differs is its length against the frame count.
    for (uint64_t i = 0; i < count; ++i) rows.push_back({1, 1, 1, 1, i, count});
    return rows;
}

// Turns each failure into a string whose prefix tells its route: "decode: " for the greedy
// decoder, "refused: " for registry errors that refuses_request accepts and "policy: " for the
// other registry errors. The tests can then check the classification and the wording in one
// comparison.
std::expected<CtcDecodeOutput, std::string> decode(std::string_view policy,
                                                   std::optional<std::span<const GraphLifecycleEvidence>> evidence,
                                                   CtcPhraseBiasInputs bias = {}) {
    // The row list is held in a local so that it outlives the whole decode call.
    const auto rows = frames();
    return run_ctc_decode_on_actor<std::string>(
        policy, rows, inputs(), bias, [](CtcGreedyDecodeError e) { return "decode: " + e.to_string(); },
        [](arch::BuiltinRegistryError e) { return (arch::refuses_request(e) ? "refused: " : "policy: ") + arch::fmt_builtin_registry_error(e); },
        evidence);
}

TEST(CtcTracedDecode, TracesEveryTokenAtItsFirstFrame) {
    auto handles = execution::new_receipt_scope_handles({});
    // Must be in place before decode runs, and stays so until the end of the test.
    execution::InstalledReceiptScope installed(handles);
    const auto evidence = evidence_rows(kRows.size());
    auto output = decode("sensevoice.greedy.ctc.v0", evidence);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->text, "12");
    const auto contents = handles.receipt->contents();
    ASSERT_EQ(contents.steps.size(), 2u);
    // Frames 1 and 2 both pick token 1 and collapse into one step, which is reported at frame 1.
    EXPECT_EQ(contents.steps[0].evidence.output_index, 1u);
    EXPECT_EQ(contents.steps[1].evidence.output_index, 4u);
    EXPECT_EQ(contents.steps[1].token_id, 2u);
    // The margin is the best value minus the runner-up at the step's first frame: 5 - 1 = 4 in
    // frame 1. Frame 2 would have given 5.
    EXPECT_EQ(contents.steps[0].margin, 4.0f);
    EXPECT_EQ(contents.completed_steps, 2u);
    EXPECT_FALSE(contents.inconsistent);
}

// Takes away one condition at a time: first the receipt, then the matching row count, then the
// evidence itself. Each decode must still succeed.
TEST(CtcTracedDecode, NothingIsTracedWithoutAReceiptOrMatchingEvidence) {
    const auto evidence = evidence_rows(kRows.size());
    // This has to run before the scope below is installed, since it covers the case of good
    // evidence with no receipt.
    auto untraced = decode("sensevoice.greedy.ctc.v0", evidence);
    ASSERT_TRUE(untraced) << untraced.error();
    EXPECT_EQ(untraced->text, "12");

    auto handles = execution::new_receipt_scope_handles({});
    execution::InstalledReceiptScope installed(handles);
    const auto short_evidence = evidence_rows(kRows.size() - 1);
    ASSERT_TRUE(decode("sensevoice.greedy.ctc.v0", short_evidence));
    ASSERT_TRUE(decode("sensevoice.greedy.ctc.v0", std::nullopt));
    // Both decodes above ran under this receipt, so a step traced by either would show up here.
    EXPECT_TRUE(handles.receipt->contents().steps.empty());
}

TEST(CtcTracedDecode, PolicyAndPhraseBiasErrorsGoThroughTheCallersConverter) {
    const PhraseEncoder failing = [](std::string_view) -> PhraseEncoding { return std::unexpected(std::string("no vocabulary")); };
    // The true flag marks the failure as the request's, which turns the prefix from "policy: "
    // into "refused: ". The plain string error above carries no such flag.
    const PhraseEncoder outside = [](std::string_view) -> PhraseEncoding { return std::unexpected(PhraseEncodeFailure{"no such word", true}); };
    const PhraseEncoder unencodable = [](std::string_view) -> PhraseEncoding { return std::nullopt; };
    const PhraseEncoder encodable = [](std::string_view) -> PhraseEncoding { return std::optional<TokenSequences>{TokenSequences{{1}}}; };
    const std::vector<BiasPhrase> phrases{{"hello", 2.0f}};
    // The encoder paired with this list returns a valid sequence, so the refusal comes from the
    // zero weight, even though the message speaks of an empty sequence.
    const std::vector<BiasPhrase> weightless{{"hello", 0.0f}};
    struct Case {
        std::string policy;
        CtcPhraseBiasInputs bias;
        std::string error;
    };
    // The first two cases carry no phrases and fail on the policy id: one is unknown, the other is
    // known but of the wrong kind. The remaining four use a valid CTC policy and fail on the
    // phrases.
    const std::vector<Case> cases{
        {"nope.ctc", {}, "policy: unknown builtin decode policy 'nope.ctc'"},
        {"whisper.greedy.seq2seq.v1", {},
         "policy: builtin decode policy 'whisper.greedy.seq2seq.v1' is seq2seq and cannot run through the CTC decode path"},
        // The tokenizer's own failure is the engine's; hot words it cannot take are the request's.
        {"wav2vec2-ctc.greedy.ctc.v0", {phrases, failing},
         "policy: builtin decode policy 'wav2vec2-ctc.greedy.ctc.v0' phrase-bias tokenization failed: no vocabulary"},
        {"wav2vec2-ctc.greedy.ctc.v0", {phrases, outside},
         "refused: builtin decode policy 'wav2vec2-ctc.greedy.ctc.v0' phrase-bias tokenization failed: no such word"},
        {"wav2vec2-ctc.greedy.ctc.v0", {phrases, unencodable},
         "refused: builtin decode policy 'wav2vec2-ctc.greedy.ctc.v0' cannot encode phrase-bias entries"},
        {"wav2vec2-ctc.greedy.ctc.v0", {weightless, encodable},
         "refused: builtin decode policy 'wav2vec2-ctc.greedy.ctc.v0' phrase-bias tokenization failed: tokenizer produced an empty phrase-bias "
         "token sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        auto output = decode(c.policy, std::nullopt, c.bias);
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), c.error);
    }
}

}  // namespace
}  // namespace vestral::decoding
