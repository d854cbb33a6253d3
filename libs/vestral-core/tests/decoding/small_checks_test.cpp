/*
 * Checks the small helpers that guard decoder inputs: the self KV step check, hotword row offsets,
 * the narrowing of indices to i32, and the texts of two error types. The table tests put an input
 * beside the exact text expected, folding success and failure into one string so that a single
 * comparison covers both. Rows that break two rules at once pin which rule is tested first. The
 * hotword view test instead builds a real one-thread CPU graph, since views need a live tensor to
 * point into.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "decoding/graph_input_indices.h"
#include "decoding/mapped_token_embedding.h"
#include "decoding/self_kv_step_check.h"
#include "decoding/short_audio_receipt_error.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/cpu_graph.h"
#include "execution_scope.h"

namespace vestral::decoding {
namespace {

TEST(SelfKvStepCheck, PrefillThenOneTokenAtATime) {
    const SelfKvCacheShape cache{16, 4, 64};
    // Going by the error texts, a step lists next position, layer, graph hidden size, token count,
    // requested offset, end position and attention heads. Five tokens pass while the next position
    // is 0 (prefill) but not at 5. An end position of 16 exactly fills the 16-position cache and
    // passes; 17 does not.
    const struct {
        SelfKvStep step;
        std::string error;  // empty: accepted
    } cases[] = {
        {{0, 0, 64, 5, 0, 5, 8}, ""},
        {{5, 1, 64, 5, 5, 10, 8}, "self KV incremental path only supports one token after prefill"},
        {{5, 1, 64, 1, 5, 6, 8}, ""},
        {{4, 0, 64, 1, 3, 4, 8}, "self KV position mismatch: requested offset=3 next_position=4"},
        {{15, 0, 64, 1, 15, 16, 8}, ""},
        {{15, 0, 64, 1, 15, 17, 8}, "self KV positions 17 exceed cache size 16"},
        {{0, 4, 64, 1, 0, 1, 8}, "self KV layer 4 exceeds layer count 4"},
        {{0, 9, 32, 1, 0, 1, 8}, "self KV hidden mismatch: cache=64 graph=32"},  // hides the bad layer
        {{0, 0, 64, 2, 0, 2, 6}, "self KV requires hidden size 64 divisible by attention heads 6"},
    };
    for (const auto& c : cases) {
        auto r = check_self_kv_incremental_step(cache, c.step);
        // Success becomes the empty string, so this one comparison catches an unexpected refusal
        // as well as an unexpected acceptance.
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

// A row is 3072 bytes (768 values of 4 bytes), so row 2 starts at 6144.
TEST(HotwordRowOffset, ChecksTheByteOffset) {
    EXPECT_EQ(hotword_embedding_row_offset(0), 0u);
    EXPECT_EQ(hotword_embedding_row_offset(2), 6144u);
    // Rounds 2^62 / 768 up, giving the smallest row whose element count reaches 2^62 and whose
    // byte offset therefore reaches 2^64. The row before it still fits, so the product on the next
    // line does not wrap.
    const std::uint64_t first_bad = ((std::uint64_t{1} << 62) + 767) / 768;
    EXPECT_EQ(hotword_embedding_row_offset(first_bad - 1), (first_bad - 1) * 3072);
    EXPECT_EQ(hotword_embedding_row_offset(first_bad).error(), "hotword embedding row offset overflowed");
    // The message has 39 characters, so the size counts no terminating NUL.
    EXPECT_EQ(kHotwordRowOffsetOverflow.size(), 39u);
}

TEST(ShortAudioReceiptError, Texts) {
    using K = ShortAudioReceiptError::Kind;
    // One aggregate serves all kinds: the kind, two strings, an optional string, then the limit
    // and the count found. Rows omit trailing fields, and the step and split rows pad the earlier
    // ones to reach the numbers. The expected texts also fix the formatting: a quote inside a
    // quoted value is escaped, and an optional prints as None or Some("cpu").
    const struct {
        ShortAudioReceiptError error;
        std::string text;
    } cases[] = {
        {{K::TranscriptDigestInvalid, "ABC\"d"},
         R"(short-audio receipt transcript.text_sha256 must be 64 lowercase hex chars, got "ABC\"d")"},
        {{K::SchemaMismatch, "vestral.short-audio-receipt.v1", "x"}, R"(short-audio receipt schema must be vestral.short-audio-receipt.v1, got "x")"},
        {{K::MeasurementMethodMismatch, "wall_clock"}, "short-audio receipt RTF samples require measurement_method=wall_clock, got None"},
        {{K::MeasurementMethodMismatch, "wall_clock", "", "cpu"},
         R"(short-audio receipt RTF samples require measurement_method=wall_clock, got Some("cpu"))"},
        {{K::TooManyDecodeSteps, "", "", std::nullopt, 4096, 5000}, "short-audio receipt decode diagnostics exceed 4096 steps, got 5000"},
        {{K::TooManyEncoderDecoderSplits, "", "", std::nullopt, 8, 9},
         "short-audio receipt decode diagnostics exceed 8 encoder/decoder splits, got 9"},
        {{K::PathHashFailed, "/tmp/x", "No such file or directory (os error 2)"},
         "could not hash path /tmp/x: No such file or directory (os error 2)"},
        {{K::EvidenceClassFailed, "token_transcript", "margin too small"},
         "short-audio receipt correctness evidence class `token_transcript` did not pass: margin too small"},
        {{K::FormalEvidenceHasNotes}, "short-audio formal correctness evidence cannot contain free-form notes"},
        {{K::MetricInvalid, "rtf_median", "-1"}, "short-audio receipt metric `rtf_median` must be finite and non-negative, got -1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// The first value past the signed 32-bit range, whose maximum is 2147483647.
constexpr std::uint64_t k2to31 = std::uint64_t{1} << 31;

// Flattens a result into one string, either the values joined by commas or the error text, so a
// table row can state both outcomes in the same field. An empty list shows as the empty string.
std::string shown(const std::expected<std::vector<std::int32_t>, std::string>& r) {
    return r ? fmt::format("{}", fmt::join(*r, ",")) : r.error();
}

TEST(GraphInputIndices, DecoderPositions) {
    // The third row holds two positions out of range and expects the first of them in the message.
    // The last row uses the largest 64-bit value, which must be printed unsigned and in full.
    const struct {
        std::vector<std::uint64_t> positions;
        std::string expected;
    } rows[] = {
        {{}, ""},
        {{0, 7, k2to31 - 1}, "0,7,2147483647"},
        {{3, k2to31, k2to31 + 1}, "decoder position 2147483648 does not fit i32"},
        {{~std::uint64_t{0}}, "decoder position 18446744073709551615 does not fit i32"},
    };
    for (const auto& row : rows) EXPECT_EQ(shown(decoder_positions_i32(row.positions)), row.expected);
}

TEST(GraphInputIndices, TokenIds) {
    // 0x80000000 is the lowest id whose bits would read as a negative i32, so the limit sits
    // between the second and third rows.
    const struct {
        std::vector<std::uint32_t> ids;
        std::string expected;
    } rows[] = {
        {{}, ""},
        {{0, 7, 0x7FFF'FFFFu}, "0,7,2147483647"},
        {{3, 0x8000'0000u, 0xFFFF'FFFFu}, "token id 2147483648 does not fit i32"},
    };
    for (const auto& row : rows) EXPECT_EQ(shown(token_ids_i32(row.ids)), row.expected);
}

TEST(GraphInputIndices, TokenRowsCheckTheI32RangeThenTheTable) {
    // In the last row id 16 is already outside the table, yet the later id 2147483648 is the one
    // reported: the whole list passes the i32 check before the table is consulted. An empty list
    // is accepted even with a vocabulary of 0.
    const struct {
        std::vector<std::uint32_t> ids;
        std::uint64_t vocab_size;
        std::string expected;
    } rows[] = {
        {{}, 0, ""},
        {{0, 15}, 16, "0,15"},
        {{3, 16, 17}, 16, "token id 16 out of range for vocab_size 16"},
        {{0}, 0, "token id 0 out of range for vocab_size 0"},
        {{0x7FFF'FFFFu}, k2to31, "2147483647"},
        {{16, 0x8000'0000u}, 16, "token id 2147483648 does not fit i32"},
    };
    for (const auto& row : rows) EXPECT_EQ(shown(token_rows_i32(row.ids, row.vocab_size)), row.expected);
}

TEST(GraphInputIndices, PromptIndicesCheckTheTableFirst) {
    // The order is the reverse of token_rows_i32. 2^40 against 16 rows reports the table limit
    // although it does not fit i32 either; the i32 message appears only when the table is large
    // enough, as with 2^31 in 2^32 rows.
    const struct {
        std::vector<std::uint64_t> indices;
        std::uint64_t rows;
        std::string expected;
    } rows[] = {
        {{0, 15}, 16, "0,15"},
        {{15, 16}, 16, "SenseVoice prompt index 16 exceeds 16 rows"},
        {{0}, 0, "SenseVoice prompt index 0 exceeds 0 rows"},
        {{k2to31 - 1, k2to31}, std::uint64_t{1} << 32, "SenseVoice prompt index 2147483648 exceeds i32"},
        {{std::uint64_t{1} << 40}, 16, "SenseVoice prompt index 1099511627776 exceeds 16 rows"},
    };
    for (const auto& row : rows) EXPECT_EQ(shown(prompt_indices_i32(row.indices, row.rows)), row.expected);
}

TEST(GraphInputIndices, HotwordRowsAreCheckedViews) {
    // Declared first, so it is destroyed last, after the graph and the runner created under it.
    vestral::testing::TestExecutionScope scope(
        std::make_shared<memory_admission::ExecutionMemoryLedger>(vestral::testing::kTestReserveMarginBytes));
    ggml_runtime::GraphRunnerOptions options;
    options.cpu_threads = 1;
    ggml_runtime::graph_context_bytes_stored(options, 64);
    auto runner = ggml_runtime::init_graph_runner_backend(options);
    ASSERT_TRUE(runner) << runner.error().to_string();
    auto graph = ggml_runtime::start_graph(*runner);
    ASSERT_TRUE(graph) << graph.error();
    // Three rows of 768 values, which makes 2 the last valid row index.
    auto table = ggml_runtime::runner_new_tensor_1d(*graph, 3 * 768, "context_embedding");
    ASSERT_TRUE(table);

    // Descending order on purpose: the views must follow the request (offsets 6144, then 0), not
    // the order of rows in the table.
    const std::vector<std::uint64_t> inside{2, 0};
    auto views = hotword_embedding_rows(*graph, table->tensor, inside);
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 2u);
    EXPECT_EQ((*views)[0]->ne[0], 768);
    EXPECT_EQ((*views)[0]->view_offs, 2u * 3072);
    EXPECT_EQ((*views)[1]->view_offs, 0u);

    // The first bad row ends the list; an offset beyond 64 bits is refused before any view.
    const std::vector<std::uint64_t> beyond{1, 3};
    // Row 1 is valid and row 3 starts where the table ends, so one bad row fails the whole call
    // and no partial list comes back.
    auto refused = hotword_embedding_rows(*graph, table->tensor, beyond);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(std::holds_alternative<ggml_runtime::LabelledGraphError>(refused.error()));
    EXPECT_STREQ(std::get<ggml_runtime::LabelledGraphError>(refused.error()).label, "context_embedding_row");
    const std::vector<std::uint64_t> overflowing{std::uint64_t{1} << 62, 0};
    // The table is null here, so the expected error depends on the offset of row 2^62 being
    // refused before the table is used.
    auto overflow = hotword_embedding_rows(*graph, nullptr, overflowing);
    ASSERT_FALSE(overflow);
    ASSERT_TRUE(std::holds_alternative<HotwordRowOffsetOverflow>(overflow.error()));
    EXPECT_EQ(std::get<HotwordRowOffsetOverflow>(overflow.error()).text, "hotword embedding row offset overflowed");
}

TEST(MappedTokenEmbeddingErrorText, EveryKind) {
    using K = MappedTokenEmbeddingError::Kind;
    // These two kinds carry more than the single string that the positional form below supplies,
    // so their fields are set by name. Id 500 with a vocabulary of 500 is the first id outside it,
    // since valid ids end at 499.
    MappedTokenEmbeddingError out_of_vocab{K::TokenOutOfVocab};
    out_of_vocab.token_id = 500;
    out_of_vocab.vocab_size = 500;
    MappedTokenEmbeddingError shape{K::InvalidShape};
    shape.tensor_name = "token_embd.weight";
    shape.shape = "[4, 2]";
    shape.detail = "expected [4, 3]";
    const struct {
        MappedTokenEmbeddingError error;
        std::string text;
    } rows[] = {
        {{K::ReadFailed, "short read"}, "mapped token embedding tensor read failed: short read"},
        {shape, "mapped token embedding tensor 'token_embd.weight' has invalid shape [4, 2]: expected [4, 3]"},
        {out_of_vocab, "mapped token embedding row gather token id 500 is out of vocab_size=500"},
        {{K::Overflow}, "mapped token embedding row gather overflowed"},
        {{K::NonFinite}, "mapped token embedding tensor contains non-finite values"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.error.to_string(), row.text);
}

}  // namespace
}  // namespace vestral::decoding
