// Several Moonshine requests decoded together: each row of a batched step gives the logits its
// request gets decoded alone, in lockstep and with the rows at different positions, and a prompt
// prefilled for all rows in one graph gives what the steps give and leaves the planes they leave.
#include <fmt/format.h>

#include "checkpoint_fixture.h"
#include "models/moonshine/decoder.h"
#include "models/moonshine/encoder.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/runtime_source.h"

namespace vestral::models::moonshine {
namespace {

// The fixture's pack, or the variant of the parameter ("random": the one without the chain).
class MoonshineBatched : public ::testing::Test {
protected:
    virtual std::string variant() const { return ""; }
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack("f32", variant()));
        ASSERT_TRUE(opened);
        source.emplace(std::move(*opened));
        auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
        ASSERT_TRUE(metadata);
        auto geometry = read_moonshine_geometry(*metadata);
        auto kernels = read_moonshine_stem_kernels(*source);
        ASSERT_TRUE(geometry && kernels);
        auto built = build_moonshine_runtime(*geometry, *kernels, *source, ggml_runtime::GraphBackendKind::Cpu);
        ASSERT_TRUE(built) << built.error().to_string();
        rt = std::move(*built);
    }

    // The clip, its negation and a quieter copy: one frame count, three requests.
    std::vector<MoonshineEncoderOutput> three_requests() {
        const std::vector<float> clip = test::wav_samples("1_0");
        std::vector<std::vector<float>> audio{clip, clip, clip};
        for (float& v : audio[1]) v = -v;
        for (float& v : audio[2]) v *= 0.5f;
        std::vector<MoonshineEncoderOutput> rows;
        for (const auto& a : audio) {
            auto r = run_moonshine_encoder(*rt, a);
            EXPECT_TRUE(r);
            if (r) rows.push_back(std::move(*r));
        }
        return rows;
    }

    void seat(const std::vector<MoonshineEncoderOutput>& rows) {
        set_moonshine_decode_rows(*rt, rows.size());
        std::vector<const MoonshineEncoderOutput*> batch;
        for (const auto& r : rows) batch.push_back(&r);
        ASSERT_TRUE(populate_moonshine_cross_rows(*rt, batch));
    }

    // Every row fed the same token at position p.
    std::vector<float> lockstep(std::uint32_t token, std::uint64_t p) {
        const std::vector<std::uint32_t> tokens(rt->n_seq, token);
        const std::vector<std::uint64_t> positions(rt->n_seq, p), totals(rt->n_seq, p + 1);
        auto logits = run_moonshine_batched_step(*rt, tokens, positions, totals);
        EXPECT_TRUE(logits) << logits.error().to_string();
        return logits ? std::move(*logits) : std::vector<float>{};
    }

    std::optional<ggml_runtime::RuntimeSource> source;
    std::unique_ptr<MoonshineRuntime> rt;
};

TEST_F(MoonshineBatched, EachRowOfThreeGivesItsRequestsSerialLogits) {
    const std::vector<MoonshineEncoderOutput> rows = three_requests();
    ASSERT_EQ(rows.size(), 3u);
    const std::vector<std::uint32_t> tokens{1, 3, 4, 5, 6};  // [bos] and the chain
    std::vector<std::vector<std::vector<float>>> serial(3);
    for (std::size_t r = 0; r < 3; ++r) {
        ASSERT_TRUE(populate_moonshine_cross_cache(*rt, rows[r]));
        for (std::size_t p = 0; p < tokens.size(); ++p) {
            auto logits = run_moonshine_incremental_step(*rt, tokens[p], p);
            ASSERT_TRUE(logits);
            serial[r].push_back(std::move(*logits));
        }
    }
    EXPECT_GT(test::relative_error(serial[1][0], serial[0][0]), 1e-3);  // the rows differ

    seat(rows);
    for (std::size_t p = 0; p < tokens.size(); ++p) {
        SCOPED_TRACE(p);
        const std::uint32_t step_tokens[] = {tokens[p], tokens[p], tokens[p]};
        const std::uint64_t positions[] = {p, p, p}, totals[] = {p + 1, p + 1, p + 1};
        auto logits = run_moonshine_batched_step(*rt, step_tokens, positions, totals);
        ASSERT_TRUE(logits) << logits.error().to_string();
        ASSERT_EQ(logits->size(), 3u * 48);
        for (std::size_t r = 0; r < 3; ++r) EXPECT_LE(test::relative_error({logits->data() + r * 48, 48}, serial[r][p]), 1e-5) << r;
    }
    // Rows at their own positions: the second writes position 2 again and sees only rows 0..2.
    const std::uint32_t mixed_tokens[] = {tokens[4], tokens[2], tokens[4]};
    const std::uint64_t mixed_positions[] = {4, 2, 4}, mixed_totals[] = {5, 3, 5};
    auto mixed = run_moonshine_batched_step(*rt, mixed_tokens, mixed_positions, mixed_totals);
    ASSERT_TRUE(mixed) << mixed.error().to_string();
    EXPECT_LE(test::relative_error({mixed->data() + 48, 48}, serial[1][2]), 1e-5);
    EXPECT_LE(test::relative_error({mixed->data() + 2 * 48, 48}, serial[2][4]), 1e-5);

    const std::uint64_t too_far[] = {31, 0, 0};
    EXPECT_EQ(run_moonshine_batched_step(*rt, mixed_tokens, too_far, mixed_totals).error().to_string(),
              "moonshine decoder graph input is invalid: batched moonshine decoder position exceeds max context 31");
    EXPECT_EQ(run_moonshine_batched_step(*rt, std::vector<std::uint32_t>{1}, std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{1}).error().to_string(),
              "moonshine decoder graph input is invalid: batched moonshine decode inputs must have n_seq=3 entries");
    // A row that sees no position, or more than the span holds, is refused after the positions.
    for (const std::vector<std::uint64_t>& totals : {std::vector<std::uint64_t>{5, 0, 5}, std::vector<std::uint64_t>{5, 3, 32}}) {
        EXPECT_EQ(run_moonshine_batched_step(*rt, mixed_tokens, mixed_positions, totals).error().to_string(),
                  "moonshine decoder graph input is invalid: batched moonshine total token count must be in 1..=31");
    }
    EXPECT_EQ(run_moonshine_batched_step(*rt, mixed_tokens, too_far, std::vector<std::uint64_t>{5, 0, 5}).error().to_string(),
              "moonshine decoder graph input is invalid: batched moonshine decoder position exceeds max context 31");
    EXPECT_EQ(run_moonshine_batched_step(*rt, mixed_tokens, mixed_positions, std::vector<std::uint64_t>{5, 3}).error().to_string(),
              "moonshine decoder graph input is invalid: batched moonshine decode inputs must have n_seq=3 entries");
    // A token id the graph's 32-bit rows cannot hold, or the token table has no row for, is
    // refused, as the single step refuses it.
    const std::pair<std::uint32_t, const char*> beyond_ids[] = {{0x8000'0000u, "token id 2147483648 does not fit i32"},
                                                               {48, "token id 48 out of range for vocab_size 48"}};
    for (const auto& [id, text] : beyond_ids) {
        const std::uint32_t ids[] = {tokens[4], id, tokens[4]};
        auto beyond = run_moonshine_batched_step(*rt, ids, mixed_positions, mixed_totals);
        ASSERT_FALSE(beyond) << "a wrapped or missing row reads as zeros and decodes on";
        EXPECT_EQ(beyond.error().to_string(), std::string("moonshine decoder graph input is invalid: ") + text);
    }
    // One row is refused before its inputs are looked at, even when they fit it.
    set_moonshine_decode_rows(*rt, 1);
    EXPECT_EQ(run_moonshine_batched_step(*rt, std::vector<std::uint32_t>{1}, std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{1}).error().to_string(),
              "moonshine decoder graph input is invalid: batched moonshine decode step requires n_seq > 1");
}

// Rows of the wrong width, none, or a length that is not frames × d_model never reach a cache.
TEST_F(MoonshineBatched, RowsOfAnotherShapeAreRefusedBeforeAnyCacheIsWritten) {
    auto rows = run_moonshine_encoder(*rt, test::wav_samples("1_0"));
    ASSERT_TRUE(rows) << rows.error().to_string();
    const std::uint64_t values = rows->frame_count * 32;
    ASSERT_EQ(rows->rows.size(), values);
    struct Case {
        std::uint64_t frames, d_model, values;
        std::string text;
    };
    const Case cases[] = {
        {rows->frame_count, 32, values - 1, fmt::format("encoder rows length mismatch: got {}, expected {}", values - 1, values)},
        {rows->frame_count - 1, 32, values, fmt::format("encoder rows length mismatch: got {}, expected {}", values, values - 32)},
        {rows->frame_count, 16, values, "moonshine cross-cache rows must be d_model=32 wide and non-empty"},
        {0, 32, 0, "moonshine cross-cache rows must be d_model=32 wide and non-empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const MoonshineEncoderOutput bad{std::vector<float>(rows->rows.begin(), rows->rows.begin() + c.values), c.frames, c.d_model};
        auto refused = populate_moonshine_cross_cache(*rt, bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "moonshine decoder graph input is invalid: " + c.text);
        EXPECT_TRUE(rt->cross.empty());
    }
}

TEST_F(MoonshineBatched, OneSlotIsWrittenAloneAndASlotPastTheRowsIsRefused) {
    const std::vector<float> clip = test::wav_samples("1_0");
    std::vector<float> negated = clip;
    for (float& v : negated) v = -v;
    auto rows = run_moonshine_encoder(*rt, clip);
    auto other = run_moonshine_encoder(*rt, negated);
    ASSERT_TRUE(rows && other);
    ASSERT_TRUE(populate_moonshine_cross_cache(*rt, *rows));
    EXPECT_EQ(populate_moonshine_cross_row(*rt, 1, *rows).error().to_string(),
              "moonshine decoder graph input is invalid: moonshine cross-cache slot 1 exceeds n_seq 1");
    auto alone = run_moonshine_incremental_step(*rt, 1, 0);
    ASSERT_TRUE(populate_moonshine_cross_cache(*rt, *other));
    auto other_alone = run_moonshine_incremental_step(*rt, 1, 0);
    ASSERT_TRUE(alone && other_alone);

    // Both slots hold the first request, then slot 1 takes the second: slot 0 keeps its own.
    set_moonshine_decode_rows(*rt, 2);
    const MoonshineEncoderOutput* both[] = {&*rows, &*rows};
    ASSERT_TRUE(populate_moonshine_cross_rows(*rt, both));
    ASSERT_TRUE(populate_moonshine_cross_row(*rt, 1, *other));
    const std::uint32_t tokens[] = {1, 1};
    const std::uint64_t positions[] = {0, 0}, totals[] = {1, 1};
    auto logits = run_moonshine_batched_step(*rt, tokens, positions, totals);
    ASSERT_TRUE(logits) << logits.error().to_string();
    EXPECT_LE(test::relative_error({logits->data(), 48}, *alone), 1e-5);
    EXPECT_LE(test::relative_error({logits->data() + 48, 48}, *other_alone), 1e-5);
    EXPECT_EQ(populate_moonshine_cross_row(*rt, 2, *rows).error().to_string(),
              "moonshine decoder graph input is invalid: moonshine cross-cache slot 2 exceeds n_seq 2");
}

class MoonshineBatchedPrefill : public MoonshineBatched, public ::testing::WithParamInterface<const char*> {
protected:
    std::string variant() const override { return GetParam(); }
};

// After the prompt, two more tokens through batched steps read what the prefill wrote.
TEST_P(MoonshineBatchedPrefill, ThePrefillGivesTheStepsLogitsAndLeavesTheirPlanes) {
    const std::vector<MoonshineEncoderOutput> rows = three_requests();
    ASSERT_EQ(rows.size(), 3u);
    const std::uint64_t v = rt->geometry.vocab_size;
    const std::vector<std::uint32_t> tail{5, 6};
    for (const std::vector<std::uint32_t>& prompt : {std::vector<std::uint32_t>{1}, std::vector<std::uint32_t>{1, 3, 4}}) {
        SCOPED_TRACE(prompt.size());
        std::vector<std::uint32_t> all = prompt;
        all.insert(all.end(), tail.begin(), tail.end());
        // Each request alone: its logits at the last prompt token and at each tail token.
        std::vector<std::vector<std::vector<float>>> alone(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            ASSERT_TRUE(populate_moonshine_cross_cache(*rt, rows[r]));
            for (std::size_t p = 0; p < all.size(); ++p) {
                auto logits = run_moonshine_incremental_step(*rt, all[p], p);
                ASSERT_TRUE(logits);
                if (p + 1 >= prompt.size()) alone[r].push_back(std::move(*logits));
            }
        }
        seat(rows);
        std::vector<float> stepped;
        for (std::size_t p = 0; p < prompt.size(); ++p) stepped = lockstep(prompt[p], p);

        // The planes hold other values where the prefill writes, so a write left out shows.
        for (std::size_t p = 0; p < prompt.size(); ++p) lockstep(7, p);
        auto prefilled = run_moonshine_batched_prefill(*rt, prompt);
        ASSERT_TRUE(prefilled) << prefilled.error().to_string();
        ASSERT_EQ(prefilled->size(), rows.size() * v);
        // Several prompt tokens go through products of other widths into f16 planes, where a value
        // at a rounding edge may round the other way.
        const double tolerance = prompt.size() == 1 ? 1e-5 : 1e-4;
        if (prompt.size() == 1) {
            EXPECT_EQ(*prefilled, stepped) << "a one-token prompt runs as one step does";
        } else {
            EXPECT_LE(test::relative_error(*prefilled, stepped), tolerance);
        }
        for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_LE(test::relative_error({prefilled->data() + r * v, v}, alone[r][0]), tolerance) << r;
        for (std::size_t k = 0; k < tail.size(); ++k) {
            const std::vector<float> next = lockstep(tail[k], prompt.size() + k);
            ASSERT_EQ(next.size(), rows.size() * v);
            for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_LE(test::relative_error({next.data() + r * v, v}, alone[r][k + 1]), tolerance) << r << " " << k;
        }
    }
}

// Consecutive steps keep one step graph; a prefill drops it and the next step builds it again.
TEST_P(MoonshineBatchedPrefill, APrefillBetweenStepsMakesTheNextStepRebuildItsGraph) {
    seat(three_requests());
    lockstep(1, 0);
    ASSERT_TRUE(rt->reusable_step);
    const ggml_tensor* built = rt->reusable_step->logits;
    lockstep(3, 1);
    ASSERT_TRUE(rt->reusable_step);
    EXPECT_EQ(rt->reusable_step->logits, built) << "the second step reuses the graph";
    ASSERT_TRUE(run_moonshine_batched_prefill(*rt, std::vector<std::uint32_t>{1}));
    EXPECT_FALSE(rt->reusable_step);
    lockstep(3, 1);
    EXPECT_TRUE(rt->reusable_step);
}

TEST_P(MoonshineBatchedPrefill, RefusesOneRowAnEmptyOrTooLongPromptAndMissingCrossCaches) {
    const std::vector<MoonshineEncoderOutput> rows = three_requests();
    ASSERT_EQ(rows.size(), 3u);
    struct Case {
        std::uint64_t n_seq;
        bool cross;
        std::size_t tokens;
        const char* text;
    };
    // Each case also breaks the checks after its own: the first failing check names it.
    const Case cases[] = {
        {1, true, 0, "batched moonshine prefill requires n_seq > 1"},
        {3, false, 0, "batched moonshine prefill token_count must be > 0"},
        {3, false, 32, "batched moonshine prefill token_count 32 exceeds max context 31"},
        {3, false, 31, "moonshine decoder cross cache is not populated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        set_moonshine_decode_rows(*rt, c.n_seq);
        if (c.cross) {
            std::vector<const MoonshineEncoderOutput*> batch(c.n_seq, &rows[0]);
            ASSERT_TRUE(populate_moonshine_cross_rows(*rt, batch));
        }
        const std::vector<std::uint32_t> prompt(c.tokens, 1);
        auto out = run_moonshine_batched_prefill(*rt, prompt);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), std::string("moonshine decoder graph input is invalid: ") + c.text);
    }
    // A prompt id the graph's 32-bit rows cannot hold, or the token table has no row for, is
    // refused, as a step refuses it.
    std::vector<const MoonshineEncoderOutput*> batch(3, &rows[0]);
    ASSERT_TRUE(populate_moonshine_cross_rows(*rt, batch));
    const std::pair<std::uint32_t, const char*> beyond_ids[] = {{0x8000'0000u, "token id 2147483648 does not fit i32"},
                                                               {48, "token id 48 out of range for vocab_size 48"}};
    for (const auto& [id, text] : beyond_ids) {
        const std::uint32_t prompt[] = {1, id};
        auto out = run_moonshine_batched_prefill(*rt, prompt);
        ASSERT_FALSE(out) << "a wrapped or missing row reads as zeros and decodes on";
        EXPECT_EQ(out.error().to_string(), std::string("moonshine decoder graph input is invalid: ") + text);
    }
}

INSTANTIATE_TEST_SUITE_P(Packs, MoonshineBatchedPrefill, ::testing::Values("", "random"),
                         [](const auto& info) { return std::string(*info.param ? info.param : "chain"); });

}  // namespace
}  // namespace vestral::models::moonshine
