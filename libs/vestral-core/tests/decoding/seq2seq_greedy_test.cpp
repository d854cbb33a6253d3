/*
 * Tests greedy decoding from the inside out: picking one token from a row of logits, the row scans
 * and softmax beneath it, the list of stop ids, the full loop and the guard against repeated
 * n-grams. The pick tests call select_greedy_token directly through pick_ok and pick_error. The
 * loop tests go through run(), which wires recording callbacks to a ScriptedDecoder and returns
 * the result together with what was called and when. Step observers and receipt traces are
 * installed by scoped objects, so they see only decodes that run while the scope is open.
 */
#include "decoding/seq2seq_greedy.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "decoding/degenerate_repeat.h"
#include "decoding/row_scan.h"
#include "decoding/step_observer.h"
#include "execution/request_execution_receipt.h"
#include "scripted_decoder.h"

namespace vestral::decoding {
namespace {

using testing::dotted_text;
using testing::peak_row;
using testing::ScriptedDecoder;
using testing::scripted_winners;
using K = Seq2SeqGreedyDecodeError::Kind;

constexpr std::size_t kVocab = 16;
// The last valid id, since ids run from 0 to kVocab - 1.
constexpr std::uint32_t kEot = 15;

// The smallest request that passes validation; tests change single fields from here. A budget of 0
// makes it invalid on purpose.
Seq2SeqGreedyRequest base_request(std::size_t budget = 10) {
    Seq2SeqGreedyRequest r;
    r.prompt_tokens = {1};
    r.vocab_size = kVocab;
    r.max_generated_tokens = budget;
    r.eot_token_id = kEot;
    return r;
}

// Picks with the request's own stop ids and no logits hook. On failure the check is recorded and a
// default pick is returned, so the test carries on without reading an absent value.
GreedyTokenPick pick_ok(const Seq2SeqGreedyRequest& r, std::size_t step, Seq2SeqStepLogits logits,
                        std::vector<std::uint32_t> generated = {}) {
    auto stops = collect_stop_token_ids(r);
    auto p = select_greedy_token(r, generated, step, std::move(logits), stops, {});
    EXPECT_TRUE(p.has_value()) << p.error().to_string();
    return p.value_or(GreedyTokenPick{});
}

// The counterpart for refusals: returns the error text, or an empty string if a token was picked
// after all, which then fails the caller's comparison too.
std::string pick_error(const Seq2SeqGreedyRequest& r, std::size_t step, Seq2SeqStepLogits logits) {
    auto stops = collect_stop_token_ids(r);
    auto p = select_greedy_token(r, {}, step, std::move(logits), stops, {});
    EXPECT_FALSE(p.has_value());
    return p ? std::string() : p.error().to_string();
}

TEST(Seq2SeqGreedyPick, TiesGoToTheLowestIdAndProbabilityIsTheShiftedSoftmax) {
    auto r = base_request();
    std::vector<float> row(kVocab, 0.0f);
    row[7] = 3.0f;
    row[3] = 3.0f;
    auto p = pick_ok(r, 0, {row, {}});
    EXPECT_EQ(p.token_id, 3u);
    EXPECT_FALSE(p.is_stop);
    // Logits are shifted by the maximum, 3: the two tied entries weigh 1 each and the other 14
    // weigh exp(-3), so p = 1 / 2.697, about 0.371.
    const float expected = std::exp(0.0f) / (2.0f + 14.0f * std::exp(-3.0f));
    EXPECT_NEAR(p.probability, expected, 1e-6);
}

TEST(Seq2SeqGreedyPick, SuppressionAndFirstStepSuppression) {
    auto r = base_request();
    r.first_step_suppressed_ids = {kEot, 99};  // ids beyond the row are ignored
    r.suppressed_ids = {4};
    auto row = peak_row(kVocab, kEot);
    row[4] = 9.0f;
    row[2] = 1.0f;
    // The row holds 10 at id 15, 9 at id 4 and 1 at id 2. Step 0 removes the first two; step 1
    // removes only id 4, so end-of-text wins there.
    EXPECT_EQ(pick_ok(r, 0, {row, {}}).token_id, 2u);  // eot and 4 both suppressed at step 0
    auto at_one = pick_ok(r, 1, {row, {}});
    EXPECT_EQ(at_one.token_id, kEot);
    EXPECT_TRUE(at_one.is_stop);
}

TEST(Seq2SeqGreedyPick, ForcedTokenRules) {
    auto r = base_request();
    r.suppressed_ids = {5};
    // Taken as is, with the softmax of the untouched row.
    auto p = pick_ok(r, 1, {peak_row(kVocab, 2), 9u});
    EXPECT_EQ(p.token_id, 9u);
    // The probability belongs to the forced id 9 and not to the peak at 2, so it is tiny: about
    // exp(-10), or 0.000045.
    EXPECT_NEAR(p.probability, softmax_probability_of(peak_row(kVocab, 2), 9), 1e-7);
    // A suppressed forced token falls back to the argmax of the suppressed row.
    EXPECT_EQ(pick_ok(r, 1, {peak_row(kVocab, 2), 5u}).token_id, 2u);
    // Ignored whenever the request carries phrase bias.
    auto biased = r;
    // The bias is far too weak to move the argmax away from the peak at 2, so getting 2 and not 9
    // shows that the forced token was dropped.
    biased.phrase_bias = {PhraseBiasEntry{{{11}}, 0.5f}};
    EXPECT_EQ(pick_ok(biased, 1, {peak_row(kVocab, 2), 9u}).token_id, 2u);
    // An empty row with a forced end-of-text stops with probability 0.
    auto empty = pick_ok(r, 1, {{}, kEot});
    EXPECT_EQ(empty.token_id, kEot);
    EXPECT_TRUE(empty.is_stop);
    EXPECT_EQ(empty.probability, 0.0f);
}

// Pins the exact message of each refusal, including the step number passed in and, for the width
// and id refusals, the offending value.
TEST(Seq2SeqGreedyPick, RefusalTexts) {
    auto r = base_request();
    r.suppressed_ids = {5};
    auto biased = r;
    biased.phrase_bias = {PhraseBiasEntry{{{11}}, 0.5f}};
    auto nan_row = peak_row(kVocab, 1);
    nan_row[3] = std::numeric_limits<float>::quiet_NaN();
    auto inf_row = peak_row(kVocab, 1);
    inf_row[0] = std::numeric_limits<float>::infinity();
    auto all_suppressed = base_request();
    all_suppressed.suppressed_ids.resize(kVocab);
    for (std::uint32_t i = 0; i < kVocab; ++i) all_suppressed.suppressed_ids[i] = i;
    std::vector<float> neg_inf(kVocab, -std::numeric_limits<float>::infinity());
    neg_inf[0] = 0;  // the only finite value is suppressed by the hook below
    EXPECT_EQ(pick_error(r, 0, {std::vector<float>(511), {}}), "seq2seq greedy decode step 0 logits width mismatch: got 511, expected vocab_size=16");
    EXPECT_EQ(pick_error(r, 2, {{}, {}}), "seq2seq greedy decode step 2 produced no logits");
    // With bias present the forced token does not count, so an empty row leaves nothing to pick
    // from. The next check gets there by suppressing the forced id.
    EXPECT_EQ(pick_error(biased, 2, {{}, 3u}), "seq2seq greedy decode step 2 produced no logits");
    EXPECT_EQ(pick_error(r, 1, {{}, 5u}), "seq2seq greedy decode step 1 produced no logits");
    // 16 is the first id out of range. The next check shows that a usable row does not rescue a
    // forced id that is out of range.
    EXPECT_EQ(pick_error(r, 3, {{}, 16u}), "seq2seq greedy decode step 3 selected token id 16 not in vocab_size=16");
    EXPECT_EQ(pick_error(r, 3, {peak_row(kVocab, 1), 40u}), "seq2seq greedy decode step 3 selected token id 40 not in vocab_size=16");
    // The bad value sits at id 3 while the peak is at 1: the whole row must be finite, not just
    // the winner.
    EXPECT_EQ(pick_error(r, 4, {nan_row, {}}), "seq2seq greedy decode step 4 logits contain non-finite values");
    EXPECT_EQ(pick_error(r, 4, {inf_row, {}}), "seq2seq greedy decode step 4 logits contain non-finite values");
}

TEST(Seq2SeqGreedyPick, HookRunsBeforeTheArgmaxAndNanIsNeverChosen) {
    auto r = base_request();
    auto stops = collect_stop_token_ids(r);
    // The NaN written here does not cause a refusal, so the finite check covers the decoder's row
    // before the hook changes it.
    LogitsHook hook = [](std::size_t, std::span<float> row) {
        row[2] = std::numeric_limits<float>::quiet_NaN();
        row[6] = 50.0f;
    };
    auto p = select_greedy_token(r, {}, 0, {peak_row(kVocab, 2), {}}, stops, hook);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->token_id, 6u);
    EXPECT_EQ(p->probability, 0.0f);  // a NaN in the row makes the sum NaN
    // Once the hook has sunk every value to minus infinity no id can win, which is reported with
    // the same kind as an empty row.
    LogitsHook sink = [](std::size_t, std::span<float> row) {
        for (auto& v : row) v = -std::numeric_limits<float>::infinity();
    };
    auto none = select_greedy_token(r, {}, 0, {peak_row(kVocab, 2), {}}, stops, sink);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, K::StepProducedNoLogits);
}

TEST(Seq2SeqGreedyPick, SoftmaxBounds) {
    EXPECT_EQ(softmax_probability_of(std::vector<float>{1.0f}, 0), 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(softmax_probability_of(std::vector<float>{1.0f, nan}, 0), 0.0f);
    const float inf = std::numeric_limits<float>::infinity();
    // The maximum is itself minus infinity, and subtracting it from itself gives NaN; the result
    // must be 0 and not NaN.
    EXPECT_EQ(softmax_probability_of(std::vector<float>{-inf, -inf}, 0), 0.0f);
    EXPECT_EQ(softmax_probability_of(std::vector<float>{0.0f, -1e30f}, 1), 0.0f);
    // exp(1e30) overflows a float, so these hold only if the maximum is subtracted first. At 1e30
    // the 1e-3 is lost to rounding, the two values are equal and p is 0.5.
    for (float big : {1e30f, 88.0f, 0.0f}) {
        float p = softmax_probability_of(std::vector<float>{big, big - 1e-3f}, 0);
        EXPECT_LE(p, 1.0f);
        EXPECT_GT(p, 0.49f);
    }
}

// One running value over the row, as a plain loop finds them.
struct SerialPick {
    std::uint32_t id;
    float probability;
};
// The reference the faster scans must match bit for bit. The strict comparison keeps the lowest id
// on a tie.
SerialPick serial_pick(const std::vector<float>& row) {
    std::uint32_t id = 0;
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (row[i] > best) best = row[i], id = static_cast<std::uint32_t>(i);
    }
    // Negative zero is the exact identity of float addition, so the starting value cannot alter
    // any bit of the sum.
    float s = -0.0f;
    for (float v : row) s += std::exp(v - best);
    return {id, std::min(1.0f, std::exp(row[id] - best) / s)};
}

TEST(Seq2SeqGreedyPick, LanedScansPickAndWeighAsOneSerialScan) {
    // 37 values: four runs of the lanes and a tail.
    auto spread = [](float scale) {
        std::vector<float> row(37);
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = scale * std::sin(float(i) * 1.7f);
        return row;
    };
    // Each row aims at a way for lanes to go wrong. In the tie case, ids 5, 12 and 30 all hold 9;
    // with eight lanes, id 12 sits in lane 4 and id 5 in lane 5, so taking the first lane that
    // holds the maximum would give 12 where 5 is right. Zeros of either sign compare equal, so id
    // 9 must beat id 18.
    struct Case {
        const char* name;
        std::vector<float> row;
    } cases[] = {
        {"max in the tail", [&] { auto r = spread(3.0f); r[35] = 9.0f; return r; }()},
        {"later lane ties an earlier one", [&] { auto r = spread(3.0f); r[12] = 9.0f; r[5] = 9.0f; r[30] = 9.0f; return r; }()},
        {"negative zero ties a later zero", [&] { auto r = spread(3.0f); for (float& v : r) v = -std::fabs(v) - 1.0f; r[9] = -0.0f; r[18] = 0.0f; return r; }()},
        {"most of the row far below", [&] { auto r = spread(400.0f); r[21] = 500.0f; return r; }()},
        {"a boost above everything", [&] { auto r = spread(30.0f); r[2] = 1030.0f; return r; }()},
    };
    auto request = base_request();
    // The row width is checked against vocab_size, so the request has to be widened to match these
    // rows.
    request.vocab_size = 37;
    request.eot_token_id = 36;
    for (const Case& c : cases) {
        const SerialPick want = serial_pick(c.row);
        const GreedyTokenPick got = pick_ok(request, 1, {c.row, {}});
        EXPECT_EQ(got.token_id, want.id) << c.name;
        // Compares bits and not nearness: float addition depends on order, so a sum taken lane by
        // lane can differ from the serial one in its last bits.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got.probability), std::bit_cast<std::uint32_t>(want.probability)) << c.name;
    }
    // Wide rows whose small terms, many of them before the largest value, add up past its rounding.
    std::mt19937 random(7);
    for (float spread : {0.5f, 4.0f, 15.0f, 30.0f, 300.0f}) {
        for (int trial = 0; trial < 8; ++trial) {
            // 4099 is 512 runs of eight and a tail of three.
            std::vector<float> row(4099);
            std::normal_distribution<float> logit(0.0f, spread);
            for (float& v : row) v = logit(random);
            // Lifts a random position by three spreads, so that the likely maximum moves around
            // the row from trial to trial.
            row[std::uniform_int_distribution<std::size_t>(0, row.size() - 1)(random)] += 3.0f * spread;
            const SerialPick want = serial_pick(row);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(softmax_probability_of(row, want.id)), std::bit_cast<std::uint32_t>(want.probability))
                << spread << " " << trial;
            // Also weighs an id that is not the maximum; the modulo wraps to 0 when the maximum is
            // the last entry.
            const std::size_t other = (want.id + 1) % row.size();
            // The shift is still by the row's maximum, not by the value at the id being weighed.
            float s = -0.0f;
            for (float v : row) s += std::exp(v - row[want.id]);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(softmax_probability_of(row, other)),
                      std::bit_cast<std::uint32_t>(std::min(1.0f, std::exp(row[other] - row[want.id]) / s)))
                << spread << " " << trial;
        }
    }
}

TEST(RowScan, MaxAndFiniteChecksSeeEveryLaneAndTheTail) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // In a row of 19, ids 16 to 18 form the tail after two runs of eight, so the odd value lands
    // both in lanes and in the tail. row_max skips NaN but returns infinity; row_max_finite skips
    // both.
    struct Case {
        std::size_t at;  // where the odd value goes in a row of 19
        float odd;
        float max, max_finite;
        bool finite;
    } cases[] = {
        {3, 7.0f, 7.0f, 7.0f, true},  {17, 7.0f, 7.0f, 7.0f, true},   {6, nan, 1.0f, 1.0f, false},
        {18, nan, 1.0f, 1.0f, false}, {10, inf, inf, 1.0f, false},    {16, -inf, 1.0f, 1.0f, false},
    };
    for (const Case& c : cases) {
        std::vector<float> row(19, -2.0f);
        // 1 is the maximum when the odd value is skipped, and everything else is -2.
        row[1] = 1.0f;
        row[c.at] = c.odd;
        EXPECT_EQ(row_max(row), c.max) << c.at;
        EXPECT_EQ(row_max_finite(row), c.max_finite) << c.at;
        EXPECT_EQ(row_all_finite(row), c.finite) << c.at;
    }
    const std::vector<float> none(9, nan);
    // Minus infinity is the answer when no value qualifies, so a caller cannot tell that apart
    // from a row of real minus infinities.
    EXPECT_EQ(row_max(none), -inf);
    EXPECT_EQ(row_max_finite(std::vector<float>(11, inf)), -inf);
    // An empty row counts as finite, so emptiness needs a check of its own.
    EXPECT_TRUE(row_all_finite(std::vector<float>{}));
}

TEST(Seq2SeqGreedyStops, EotFirstThenExtrasWithoutRepeats) {
    auto r = base_request();
    r.extra_stop_token_ids = {3, kEot, 4, 3};
    // Extras keep the order of their first appearance; the repeated 3 and the second end-of-text
    // are dropped.
    EXPECT_EQ(collect_stop_token_ids(r), (std::vector<std::uint32_t>{kEot, 3, 4}));
}

// What one loop run returned and which callbacks fired, in order, so that tests can compare steps
// asked for, tokens reported and partial lists.
struct LoopRun {
    std::expected<Seq2SeqGreedyOutput, Seq2SeqGreedyDecodeError> result;
    std::vector<std::size_t> decoder_steps, token_steps, progress;
    std::vector<std::vector<std::uint32_t>> partials;
};

LoopRun run(const Seq2SeqGreedyRequest& r, ScriptedDecoder& decoder, const ggml_runtime::JobCancelToken& cancel = nullptr) {
    // The error is a placeholder, because an expected needs some content; the loop's answer
    // overwrites it before the return.
    LoopRun out{std::unexpected(Seq2SeqGreedyDecodeError{K::ZeroVocabSize}), {}, {}, {}, {}};
    Seq2SeqLoopCallbacks cb;
    cb.decode_text = dotted_text;
    cb.on_token = [&](std::size_t step, std::uint32_t, bool) { out.token_steps.push_back(step); };
    cb.progress = [&](std::size_t done, std::size_t total) {
        EXPECT_EQ(total, r.max_generated_tokens);
        out.progress.push_back(done);
    };
    // A span owns nothing, so the ids are copied out for comparison after the loop has ended.
    cb.partial_tokens = [&](std::span<const std::uint32_t> ids) { out.partials.emplace_back(ids.begin(), ids.end()); };
    out.result = seq2seq_greedy_decode_loop(r, decoder, cb, cancel);
    // The decoder gathers steps over its whole life, so a decoder used for a second run would
    // bring the first run's steps along.
    out.decoder_steps = decoder.seen_steps;
    return out;
}

TEST(Seq2SeqGreedyLoop, ValidationComesFirstInOrder) {
    auto d = scripted_winners(kVocab, {});
    // This request breaks two rules at once, as does zero_vocab below, so the messages show the
    // order: prompt, then vocabulary, then budget.
    auto none = base_request();
    none.prompt_tokens.clear();
    none.vocab_size = 0;
    EXPECT_EQ(run(none, d).result.error().to_string(), "seq2seq greedy decode requires at least one initial prompt token");
    auto zero_vocab = base_request(0);
    zero_vocab.vocab_size = 0;
    EXPECT_EQ(run(zero_vocab, d).result.error().to_string(), "seq2seq greedy decode requires vocab_size > 0");
    EXPECT_EQ(run(base_request(0), d).result.error().to_string(), "seq2seq greedy decode requires max_generated_tokens > 0");
    EXPECT_TRUE(d.seen_steps.empty());
}

// The stop token still triggers on_token and progress once each, but is kept in neither the tokens
// nor the probabilities.
TEST(Seq2SeqGreedyLoop, ImmediateEndOfText) {
    auto d = scripted_winners(kVocab, {kEot});
    auto out = run(base_request(), d);
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(out.result->tokens.empty());
    EXPECT_TRUE(out.result->token_probabilities.empty());
    EXPECT_EQ(out.result->text, "");
    EXPECT_EQ(out.token_steps, std::vector<std::size_t>{0});
    EXPECT_EQ(out.progress, std::vector<std::size_t>{1});
}

TEST(Seq2SeqGreedyLoop, StopsOnAnExtraStopIdWhichIsNotKept) {
    // Id 7 stops the loop at step 2, so the scripted 9 is not reached. Progress counts all three
    // steps, partial lists only the two kept tokens.
    auto d = scripted_winners(kVocab, {2, 3, 7, 9});
    auto r = base_request();
    r.extra_stop_token_ids = {7};
    auto out = run(r, d);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->tokens, (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(out.result->token_probabilities.size(), 2u);
    EXPECT_EQ(out.result->text, "2.3");
    EXPECT_EQ(out.partials.size(), 2u);
    EXPECT_EQ(out.progress, (std::vector<std::size_t>{1, 2, 3}));
}

// Running out of budget is an error, but the error carries the tokens and probabilities so far.
// The fourth scripted winner, 5, is not asked for.
TEST(Seq2SeqGreedyLoop, BudgetKeepsThePartialWork) {
    auto d = scripted_winners(kVocab, {2, 3, 4, 5});
    auto out = run(base_request(3), d);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().to_string(), "seq2seq greedy decode reached max_generated_tokens=3 before EOT");
    EXPECT_EQ(out.result.error().tokens, (std::vector<std::uint32_t>{2, 3, 4}));
    EXPECT_EQ(out.result.error().token_probabilities.size(), 3u);
    EXPECT_EQ(out.decoder_steps.size(), 3u);
}

TEST(Seq2SeqGreedyLoop, AnInstalledStepObserverSeesEveryRawRowAndPickOnAnyThread) {
    // Step 0's best id 4 is suppressed: the observer sees the raw row and the pick 2.
    ScriptedDecoder d;
    std::vector<float> first(kVocab, 0.0f);
    first[4] = 10.0f;
    first[2] = 6.0f;
    d.steps = {{first, {}}, {peak_row(kVocab, kEot), {}}};
    auto r = base_request();
    r.suppressed_ids = {4};
    std::vector<std::pair<std::vector<float>, std::uint32_t>> seen;
    {
        const ScopedStepObserver observer([&](std::size_t step, std::span<const float> row, std::uint32_t token) {
            // seen grows by one per call, so this holds only if the steps arrive in order, with
            // none skipped or repeated.
            EXPECT_EQ(step, seen.size());
            seen.emplace_back(std::vector<float>(row.begin(), row.end()), token);
        });
        // The decode runs on another thread than the one that installed the observer. The join
        // comes before the scope closes, so the observer outlives the decode and seen can then be
        // read without a lock.
        std::thread([&] { EXPECT_TRUE(run(r, d).result); }).join();
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::pair(first, std::uint32_t{2}));
    EXPECT_EQ(seen[1], std::pair(peak_row(kVocab, kEot), kEot));
    // Once it is gone nothing is seen.
    ScriptedDecoder again = d;
    EXPECT_TRUE(run(r, again).result);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(Seq2SeqGreedyLoop, InstalledTraceGetsEveryStepWithItsEvidenceAndRawRow) {
    // Step 0's best id 4 is suppressed: the trace still sees the raw row (margin 10 - 6).
    ScriptedDecoder d;
    std::vector<float> first(kVocab, 0.0f);
    first[4] = 10.0f;
    first[2] = 6.0f;
    d.steps = {{first, {}}, {peak_row(kVocab, 3), {}}, {peak_row(kVocab, kEot), {}}};
    // One entry per step; the empty one in the middle makes step 1 produce no evidence.
    d.evidence = {ggml_runtime::GraphLifecycleEvidence{1, 1, 1, 1, 0, 1}, std::nullopt,
                  ggml_runtime::GraphLifecycleEvidence{1, 1, 3, 3, 0, 1}};
    auto r = base_request();
    r.suppressed_ids = {4};
    auto handles = execution::new_receipt_scope_handles({});
    {
        // Only decodes inside this block are recorded; the handles outside keep the receipt
        // readable after the scope has closed.
        execution::InstalledReceiptScope installed(handles);
        auto out = run(r, d);
        ASSERT_TRUE(out.result);
        EXPECT_EQ(out.result->tokens, (std::vector<std::uint32_t>{2, 3}));
    }
    const auto contents = handles.receipt->contents();
    // The stop step is recorded as well, so there are three steps for the two tokens in the
    // output.
    ASSERT_EQ(contents.steps.size(), 3u);
    EXPECT_EQ(contents.completed_steps, 3u);
    EXPECT_EQ(contents.steps[0].token_id, 2u);
    // 10 - 6 from the raw row, although the 10 belongs to the suppressed id 4 and the token picked
    // was 2.
    EXPECT_EQ(contents.steps[0].margin, 4.0f);
    EXPECT_EQ(contents.steps[0].evidence_tag, 1);
    EXPECT_EQ(contents.steps[1].evidence_tag, 0);  // the step captured nothing
    EXPECT_EQ(contents.steps[2].evidence.compute_sequence, 3u);
    EXPECT_EQ(contents.steps[2].token_id, kEot);
    EXPECT_EQ(contents.steps[2].end_of_text, 1);
    EXPECT_EQ(contents.steps[0].end_of_text + contents.steps[1].end_of_text, 0);
    EXPECT_TRUE(contents.inconsistent);  // because step 1 had no evidence

    // Without an installed trace the same decode records nothing anywhere.
    ScriptedDecoder again = d;
    EXPECT_TRUE(run(r, again).result);
    EXPECT_EQ(handles.receipt->contents().steps.size(), 3u);
}

TEST(Seq2SeqGreedyLoop, CancelIsCheckedBeforeEveryStepButAfterTheBudget) {
    for (std::size_t k : {0u, 1u, 2u}) {
        auto cancel = ggml_runtime::new_job_cancel_token();
        auto d = scripted_winners(kVocab, {2, 3, 4, 5});
        // The flag goes up while step k is running. That step finishes, and the check before step
        // k + 1 ends the loop, hence k + 1 decoder calls.
        d.after_step = [&](std::size_t step) {
            if (step == k) ggml_runtime::request_cancel(cancel);
        };
        // The budget of 10 and the four scripted winners both reach past step k, so cancellation
        // is the only thing that can end the run.
        auto out = run(base_request(10), d, cancel);
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error().to_string(), "seq2seq greedy decode canceled by transcription control");
        EXPECT_EQ(out.decoder_steps.size(), k + 1);
    }
    // Fired during the last step of the budget: the budget answer wins.
    auto cancel = ggml_runtime::new_job_cancel_token();
    auto d = scripted_winners(kVocab, {2, 3});
    d.after_step = [&](std::size_t step) {
        if (step == 1) ggml_runtime::request_cancel(cancel);
    };
    // After step 1 both the budget of 2 is used up and the flag is set; the loop looks at the
    // budget first.
    EXPECT_EQ(run(base_request(2), d, cancel).result.error().kind, K::MaxGeneratedTokensReached);
    // Fired during a step that stopped: the normal output.
    auto cancel2 = ggml_runtime::new_job_cancel_token();
    auto stop = scripted_winners(kVocab, {2, kEot});
    stop.after_step = [&](std::size_t step) {
        if (step == 1) ggml_runtime::request_cancel(cancel2);
    };
    // The stop token ends the loop before the flag is looked at again, so finished work is not
    // thrown away.
    EXPECT_TRUE(run(base_request(), stop, cancel2).result);
    // Set before the call: no step runs.
    auto early = scripted_winners(kVocab, {2});
    // cancel2 is still set from the case above, which makes it a token cancelled before the call.
    EXPECT_EQ(run(base_request(), early, cancel2).result.error().kind, K::CanceledByTranscriptionControl);
    EXPECT_TRUE(early.seen_steps.empty());
}

TEST(Seq2SeqGreedyLoop, DecoderAndTokenizerErrorsPassThrough) {
    auto d = scripted_winners(kVocab, {2});
    auto out = run(base_request(), d);  // the script ends at step 1
    EXPECT_EQ(out.result.error().to_string(), "seq2seq greedy decode decoder step failed: script ended");

    auto eot = scripted_winners(kVocab, {2, kEot});
    // Only decode_text is set; the loop must cope with the other callbacks left empty.
    Seq2SeqLoopCallbacks cb;
    cb.decode_text = [](std::span<const std::uint32_t>) -> std::expected<std::string, Seq2SeqGreedyDecodeError> {
        return std::unexpected(Seq2SeqGreedyDecodeError::tokenizer_decode_failed("bad id"));
    };
    auto res = seq2seq_greedy_decode_loop(base_request(), eot, cb, nullptr);
    EXPECT_EQ(res.error().to_string(), "seq2seq greedy decode tokenizer decode failed: bad id");
}

// winners is the script, kept the tokens expected in the output, and line the end of the message
// expected on stderr when the guard trips.
struct RepeatCase {
    std::vector<std::uint32_t> winners;
    bool trips;
    std::vector<std::uint32_t> kept;
    std::string line;
};

TEST(Seq2SeqGreedyLoop, DegenerateRepeatGuardTripsAtEightSixAndFourCopies) {
    // The n-grams of one, two and three tokens each come one copy short of the limit and then
    // right at it. For {9, then 2, 3 six times} there are 13 tokens; the guard trips at step 12,
    // keeps 9 and the first copy, and drops 5 * 2 = 10.
    const RepeatCase cases[] = {
        {{1, 1, 1, 1, 1, 1, 1, kEot}, false, {1, 1, 1, 1, 1, 1, 1}, ""},
        {{1, 1, 1, 1, 1, 1, 1, 1}, true, {1},
         "step_index=7 ngram_len=1 repeats=8 kept_tokens=1 dropped_tokens=7"},
        {{9, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, kEot}, false, {9, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3}, ""},
        {{9, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3}, true, {9, 2, 3},
         "step_index=12 ngram_len=2 repeats=6 kept_tokens=3 dropped_tokens=10"},
        {{4, 5, 6, 4, 5, 6, 4, 5, 6, kEot}, false, {4, 5, 6, 4, 5, 6, 4, 5, 6}, ""},
        {{4, 5, 6, 4, 5, 6, 4, 5, 6, 4, 5, 6}, true, {4, 5, 6},
         "step_index=11 ngram_len=3 repeats=4 kept_tokens=3 dropped_tokens=9"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8}, true,
         {1, 2, 3, 4, 5, 6, 7, 8}, "step_index=31 ngram_len=8 repeats=4 kept_tokens=8 dropped_tokens=24"},
    };
    for (const auto& c : cases) {
        ScriptedDecoder d;
        for (auto w : c.winners) d.steps.push_back({peak_row(kVocab, w), {}});
        ::testing::internal::CaptureStderr();
        // 64 is more than the longest script, 32 steps, so the budget cannot end the run before
        // the guard does.
        auto out = run(base_request(64), d);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Tripping is a success, not an error. Those scripts have no end-of-text, so a guard that
        // missed would run into the script's end and fail here.
        ASSERT_TRUE(out.result) << out.result.error().to_string();
        EXPECT_EQ(out.result->stopped_on_degenerate_repeat, c.trips);
        EXPECT_EQ(out.result->tokens, c.kept);
        // Probabilities must be cut along with the tokens, so that the two lists stay the same
        // length.
        EXPECT_EQ(out.result->token_probabilities.size(), c.kept.size());
        if (c.trips) {
            EXPECT_EQ(err, "vestral_seq2seq_greedy_decode stage=greedy_decode event=degenerate_ngram_repeat status=tripped " +
                               c.line + "\n");
            EXPECT_EQ(out.partials.back(), c.kept);  // the truncated list is reported once more
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(DegenerateRepeat, ShortestNgramWinsAndOnlyTheTailCounts) {
    // Eight 1-grams that are also four copies of a 2-gram: n = 1 wins.
    std::vector<std::uint32_t> ones(8, 5);
    auto trip = find_degenerate_repeat(ones);
    ASSERT_TRUE(trip);
    EXPECT_EQ(trip->ngram_len, 1u);
    // Copies not at the tail do not count.
    std::vector<std::uint32_t> broken = {5, 5, 5, 5, 5, 5, 5, 5, 6};
    // The final 6 appears once, and no n-gram that ends in it repeats, so the eight 5s before it
    // are not seen as a run.
    EXPECT_FALSE(find_degenerate_repeat(broken));
}

}  // namespace
}  // namespace vestral::decoding
