// The FireRed AED decoder on the seeded folder's pack over the reference encoder rows: every
// teacher-forced step's logits (one token at a time and a whole prompt at once) and the greedy ids
// and text against torch, the budget stop, and the step's input guards.
#include <fmt/format.h>

#include "aed_fixture.h"
#include "models/firered_aed/decoder/decode_step.h"
#include "models/firered_aed/decoder/greedy_decode.h"
#include "models/firered_aed/encoder/encoder_graph.h"

namespace vestral::models::firered_aed {
namespace {

using test::AedCheckpoint;

constexpr std::uint32_t kForced[] = {0, 7, 8, 4, 9, 10};
constexpr double kTolerance = 1e-4;

std::unique_ptr<FireRedAedDecoderRuntime> decoder_runtime(const test::OpenedPack& pack, std::uint64_t self_positions = 63) {
    auto rt = build_firered_aed_decoder_runtime(*pack.source, pack.config, self_positions, ggml_runtime::GraphBackendKind::Cpu);
    EXPECT_TRUE(rt) << (rt ? "" : rt.error().to_string());
    return rt ? std::move(*rt) : nullptr;
}

const std::vector<float>& memory() { return test::reference()["enc.100.2"].values; }

std::vector<std::string> vocabulary(const test::OpenedPack& pack) {
    return std::get<std::vector<std::string>>(pack.metadata.values.at("tokenizer.ggml.tokens").v);
}

// Column k of a [V, n] reference.
std::vector<float> column(const nn::test::GoldenTensor& t, std::size_t k) {
    const std::size_t v = static_cast<std::size_t>(t.dims[0]);
    return {t.values.begin() + static_cast<std::ptrdiff_t>(k * v), t.values.begin() + static_cast<std::ptrdiff_t>((k + 1) * v)};
}

TEST_F(AedCheckpoint, TeacherForcedLogitsMatchTheReference) {
    const test::OpenedPack pack(test::imported_pack());
    auto rt = decoder_runtime(pack);
    ASSERT_TRUE(rt);
    const auto& forced = test::reference()["forced.logits"];
    // A shorter request first: the planes grow for the longer one.
    ASSERT_TRUE(populate_firered_aed_cross_kv(*rt, test::reference()["enc.8.2"].values, 2));
    ASSERT_TRUE(decode_step_firered_aed(*rt, std::span(kForced, 1), {}));
    ASSERT_TRUE(decode_step_firered_aed(*rt, std::span(kForced, 1), std::span(kForced + 1, 1)));
    for (bool reuse : {true, false}) {
        rt->reuse_decode_graph = reuse;
        ASSERT_TRUE(populate_firered_aed_cross_kv(*rt, memory(), 25));
        for (std::size_t k = 0; k < std::size(kForced); ++k) {
            auto step = decode_step_firered_aed(*rt, std::span(kForced, 1), std::span(kForced + 1, k));
            ASSERT_TRUE(step) << step.error().to_string();
            EXPECT_LT(test::relative_error(step->logits, column(forced, k)), kTolerance) << "position " << k << (reuse ? " reused" : " one-off");
            EXPECT_EQ(rt->decoded_prefix, k + 1);
            // Built on the second step, for this request's cross rows (the shorter request's is stale).
            if (reuse && k > 0) {
                ASSERT_TRUE(rt->reusable);
                EXPECT_EQ(rt->reusable->shape.cross, 25u);
            }
        }
    }
    // A fresh request fed the whole prompt at once gives its last position's logits.
    ASSERT_TRUE(populate_firered_aed_cross_kv(*rt, memory(), 25));
    auto whole = decode_step_firered_aed(*rt, kForced, {});
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_LT(test::relative_error(whole->logits, column(forced, std::size(kForced) - 1)), kTolerance);
}

TEST_F(AedCheckpoint, AQ8PackMatchesTheReferenceOfItsRoundedMatrices) {
    const test::OpenedPack pack(test::imported_pack(pack_import::ImportQuantization::Q8_0));
    const auto& ref = test::reference();
    auto encoder = build_firered_conformer_encoder_runtime(*pack.source, pack.config, ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(encoder) << encoder.error().to_string();
    std::vector<std::vector<float>> taps;
    auto rows = run_firered_aed_encoder_graph(**encoder, ref["feat.100"].values, 100, &taps);
    ASSERT_TRUE(rows) << rows.error().to_string();
    for (std::size_t i = 0; i < taps.size(); ++i) {
        EXPECT_LT(test::relative_error(taps[i], ref["q8_0.enc.100." + std::to_string(i)].values), 3e-2) << i;
    }
    auto rt = decoder_runtime(pack);
    ASSERT_TRUE(rt);
    ASSERT_TRUE(populate_firered_aed_cross_kv(*rt, rows->data, rows->frames));
    const auto& forced = ref["q8_0.forced.logits"];
    for (std::size_t k = 0; k < std::size(kForced); ++k) {
        auto step = decode_step_firered_aed(*rt, std::span(kForced, 1), std::span(kForced + 1, k));
        ASSERT_TRUE(step) << step.error().to_string();
        EXPECT_LT(test::relative_error(step->logits, column(forced, k)), 3e-2) << "position " << k;
    }
}

TEST_F(AedCheckpoint, GreedyIdsAndTextMatchTheReference) {
    const test::OpenedPack pack(test::imported_pack());
    auto rt = decoder_runtime(pack);
    ASSERT_TRUE(rt);
    const auto& ref = test::reference();
    const auto vocab = vocabulary(pack);
    std::vector<std::uint32_t> expected;
    for (float id : ref["greedy.tokens"].values) expected.push_back(static_cast<std::uint32_t>(id));
    // Every reference step's top-1 clears the runner-up by far more than twice the tolerance.
    const auto& steps = ref["greedy.logits"];
    for (std::size_t s = 0; s < static_cast<std::size_t>(steps.dims[1]); ++s) {
        std::vector<float> row = column(steps, s);
        std::sort(row.rbegin(), row.rend());
        ASSERT_GT(row[0] - row[1], 2 * kTolerance * std::abs(row[0])) << "step " << s;
    }
    auto result = firered_aed_greedy_decode(*rt, vocab, memory(), 25, ggml_runtime::JobCancelToken{});
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->token_ids, expected);
    EXPECT_EQ(result->text, firered_aed_token_text(vocab, expected));
    EXPECT_FALSE(result->text.empty());
    EXPECT_EQ(result->stop_status, decoding::DecodeStopReason::EndToken);
    EXPECT_FALSE(rt->reusable.has_value());  // released with the request
    ASSERT_TRUE(rt->runner->step_pool);
    EXPECT_EQ(ggml_runtime::idle_step_buffer_bytes(*rt->runner->step_pool), 0u);  // and the steps' buffers

    // The device's top-1 pick reads back ids only and reaches the same tokens.
    rt->device_top1 = true;
    auto picked = firered_aed_greedy_decode(*rt, vocab, memory(), 25, ggml_runtime::JobCancelToken{});
    ASSERT_TRUE(picked) << picked.error().to_string();
    EXPECT_EQ(picked->token_ids, expected);
}

TEST_F(AedCheckpoint, AUsedUpBudgetGivesThePartialTextWithStopReasonTwo) {
    const test::OpenedPack pack(test::imported_pack());
    const auto vocab = vocabulary(pack);
    const auto& greedy = test::reference()["greedy.tokens"].values;
    ASSERT_EQ(greedy.size(), 7u);
    // A table of 5 rows leaves 4 of the reference's 7 tokens; one of 8 leaves all 7 but not the end mark.
    for (std::uint64_t table : {5u, 8u}) {
        FireRedConfig short_table = pack.config;
        short_table.decoder_pe_len = table;
        auto rt = build_firered_aed_decoder_runtime(*pack.source, short_table, table, ggml_runtime::GraphBackendKind::Cpu);
        ASSERT_TRUE(rt) << rt.error().to_string();
        auto result = firered_aed_greedy_decode(**rt, vocab, memory(), 25, ggml_runtime::JobCancelToken{});
        ASSERT_TRUE(result) << result.error().to_string();
        std::vector<std::uint32_t> head;
        for (std::size_t i = 0; i + 1 < table; ++i) head.push_back(static_cast<std::uint32_t>(greedy[i]));
        EXPECT_EQ(result->token_ids, head) << table;
        EXPECT_EQ(result->text, firered_aed_token_text(vocab, head)) << table;
        EXPECT_EQ(result->stop_status, decoding::DecodeStopReason::BudgetUsedUp) << table;
    }
}

TEST_F(AedCheckpoint, DecoderStepGuardsItsHistory) {
    const test::OpenedPack pack(test::imported_pack());
    auto rt = decoder_runtime(pack, 5);
    ASSERT_TRUE(rt);
    ASSERT_TRUE(populate_firered_aed_cross_kv(*rt, memory(), 25));
    EXPECT_EQ(decode_step_firered_aed(*rt, {}, {}).error().to_string(), "firered-aed decoder input is invalid: decoder token_count must be > 0");
    EXPECT_EQ(decode_step_firered_aed(*rt, kForced, {}).error().to_string(),
              "firered-aed decoder input is invalid: decoder token_count 6 exceeds max context 5");
    ASSERT_TRUE(decode_step_firered_aed(*rt, std::span(kForced, 3), {}));
    EXPECT_EQ(decode_step_firered_aed(*rt, std::span(kForced, 1), std::span(kForced + 1, 4)).error().to_string(),
              "firered-aed decoder input is invalid: incremental decoder prefix mismatch: got 5 tokens, expected 3 cached + 1");
    EXPECT_EQ(rt->decoded_prefix, 3u);
    // The next token is fed as a 32-bit row id of the token table; one beyond that range, or past
    // the table, is refused, the cache kept.
    const std::uint64_t vocab = pack.config.vocab_size;
    const std::pair<std::uint32_t, std::string> beyond[] = {
        {0x8000'0000u, "token id 2147483648 does not fit i32"},
        {static_cast<std::uint32_t>(vocab), fmt::format("token id {} out of range for vocab_size {}", vocab, vocab)}};
    for (const auto& [id, text] : beyond) {
        auto refused = decode_step_firered_aed(*rt, std::span(kForced, 3), std::span(&id, 1));
        ASSERT_FALSE(refused) << text;
        EXPECT_EQ(refused.error().to_string(), "firered-aed decoder input is invalid: " + text);
        EXPECT_EQ(rt->decoded_prefix, 3u);
    }
    EXPECT_EQ(firered_aed_generation_budget(pack.config, 25).value(), 25u);
    EXPECT_EQ(firered_aed_generation_budget(pack.config, 100).value(), 63u);
    EXPECT_EQ(firered_aed_generation_budget(pack.config, 0).error(), "firered-aed encoder output must contain at least one frame");
    FireRedConfig no_room = pack.config;
    no_room.decoder_pe_len = 1;
    EXPECT_EQ(firered_aed_generation_budget(no_room, 25).error(), "firered-aed decoder position cap must leave room for the SOS prompt");
}

TEST_F(AedCheckpoint, RefusedEncoderRowsLeaveTheDecoderAsItWas) {
    const test::OpenedPack pack(test::imported_pack());
    auto rt = decoder_runtime(pack);
    ASSERT_TRUE(rt);
    const std::vector<float>& rows = memory();
    ASSERT_TRUE(populate_firered_aed_cross_kv(*rt, rows, 25));
    const auto first = decode_step_firered_aed(*rt, std::span(kForced, 1), {});
    ASSERT_TRUE(first);
    const std::string expected = fmt::format("got {}, expected {}", rows.size() - 1, rows.size());
    EXPECT_EQ(populate_firered_aed_cross_kv(*rt, {}, 0).error().to_string(), "firered-aed decoder input is invalid: encoder rows are empty");
    EXPECT_EQ(populate_firered_aed_cross_kv(*rt, std::span(rows).first(rows.size() - 1), 25).error().to_string(),
              "firered-aed decoder input is invalid: encoder rows length mismatch: " + expected);
    // The refusals touch neither the decoded prefix nor the cross rows: the next step follows on.
    EXPECT_EQ(rt->decoded_prefix, 1u);
    EXPECT_EQ(rt->cross_rows, 25u);
    const auto next = decode_step_firered_aed(*rt, std::span(kForced, 2), {});
    ASSERT_TRUE(next);
    EXPECT_EQ(rt->decoded_prefix, 2u);
}

// Control and byte pieces are dropped, word markers become spaces, the ends are trimmed; an id
// past the table is refused with the table's size.
TEST(FireRedAedTokenText, PiecesAndRefusals) {
    const std::vector<std::string> table = {"<sos>", "\xE2\x96\x81he", "llo", "<0x41>", "<unk>", "\xE2\x96\x81world", "\xE2\x96\x81"};
    struct Case {
        std::vector<std::uint32_t> ids;
        const char* text;  // or the refusal
        bool ok;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5}, "hello world", true},
        {{0, 6, 1, 6}, "he", true},
        {{}, "", true},
        {{1, 7}, "firered token id 7 out of range for vocab of 7", false},
    };
    for (const Case& c : cases) {
        auto text = firered_aed_token_text(table, c.ids);
        ASSERT_EQ(text.has_value(), c.ok) << c.text;
        EXPECT_EQ(c.ok ? *text : text.error(), c.text);
    }
}

// A token the request's table does not hold ends the decode with the driver's text.
TEST_F(AedCheckpoint, AGeneratedIdPastTheTokenTableIsRefused) {
    const test::OpenedPack pack(test::imported_pack());
    auto rt = decoder_runtime(pack);
    ASSERT_TRUE(rt);
    const auto& greedy = test::reference()["greedy.tokens"].values;
    const std::uint32_t first = static_cast<std::uint32_t>(greedy[0]);
    ASSERT_GT(first, 0u);
    std::vector<std::string> vocab = vocabulary(pack);
    vocab.resize(first);
    auto result = firered_aed_greedy_decode(*rt, vocab, memory(), 25, ggml_runtime::JobCancelToken{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), fmt::format("firered-aed decoder input is invalid: seq2seq greedy decode tokenizer decode failed: "
                                                      "firered token id {} out of range for vocab of {}",
                                                      first, first));
}

// A runtime whose weight table lost its layers (the cross planes still there) has nothing to fill.
TEST_F(AedCheckpoint, ACrossFillWithoutDecoderLayersIsRefused) {
    const test::OpenedPack pack(test::imported_pack());
    auto rt = decoder_runtime(pack);
    ASSERT_TRUE(rt);
    ASSERT_TRUE(populate_firered_aed_cross_kv(*rt, memory(), 25));  // grows the planes
    ASSERT_FALSE(rt->cross.empty());
    rt->weights.layers.clear();
    EXPECT_EQ(populate_firered_aed_cross_kv(*rt, memory(), 25).error().to_string(),
              "firered-aed decoder input is invalid: decoder must have at least one layer");
}

}  // namespace
}  // namespace vestral::models::firered_aed
