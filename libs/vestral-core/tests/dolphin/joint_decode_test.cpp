// The CTC head, the prefix beam and the attention rescoring against the torch reference, and the
// search's tie order, cancellation and progress on constructed log-probabilities.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "checkpoint_fixture.h"
#include "decoding_fixture.h"
#include "models/dolphin/decoder/joint_decode.h"
#include "models/dolphin/decoder/prefix_beam.h"
#include "models/dolphin/import/prompt.h"

namespace vestral::models::dolphin {
namespace {

using Scheme = DolphinLanguageScheme;
using test::DecodingPack;

class DolphinJointDecode : public ::testing::TestWithParam<Scheme> {
protected:
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "the checkpoint folder needs torch";
    }
};

// The reference rounds the weights as the pack stores them, so the scores differ only by the order of
// f32 sums (up to ~2e-7 of a score); a wrong decoder activation moves them by 8e-4 and more.
constexpr double kScoreTolerance = 1e-4;

TEST_P(DolphinJointDecode, NbestScoresAndBestIdsMatchTheReference) {
    const std::string s = test::scheme_name(GetParam());
    DecodingPack pack(GetParam());
    const auto& enc = test::reference()["enc." + s];
    const std::uint64_t frames = static_cast<std::uint64_t>(enc.dims[1]);
    auto log_probs = dolphin_ctc_log_probs(pack.runner, *pack.head, enc.values, frames);
    ASSERT_TRUE(log_probs) << log_probs.error().to_string();
    EXPECT_LE(test::relative_error(*log_probs, test::reference()["ctc." + s].values), 2e-3);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
    const DolphinProgress progress = [&](std::uint64_t done, std::uint64_t total) { steps.emplace_back(done, total); };
    for (const std::string code : {"zh", "zh-tw"}) {
        if (code == "zh-tw" && GetParam() == Scheme::Multilingual) continue;
        const std::string tag = code == "zh" ? s : s + "." + code;
        steps.clear();
        auto result = run_dolphin_joint_decode(pack.runner, *pack.head, *pack.decoder, enc.values, enc.values, frames, pack.options(code), {}, &progress);
        ASSERT_TRUE(result) << result.error().to_string();
        const auto& ctc_scores = test::reference()["ctc_score." + s].values;
        ASSERT_EQ(result->rescored.size(), ctc_scores.size());
        // The n-best in beam order is the reference's: its attention scores line up by id list.
        const auto& att = test::reference()["att_score." + tag].values;
        for (std::size_t k = 0; k < ctc_scores.size(); ++k) {
            const auto ids = test::reference_ids(fmt::format("nbest.{}.{}", s, k));
            auto it = std::ranges::find(result->rescored, ids, &RescoredHypothesis::ids);
            ASSERT_NE(it, result->rescored.end()) << k;
            EXPECT_NEAR(it->ctc_score, ctc_scores[k], kScoreTolerance * std::abs(ctc_scores[k])) << k;
            EXPECT_NEAR(it->attention_score, att[k], kScoreTolerance * std::abs(att[k]) + 1e-3) << k;
            EXPECT_EQ(it->combined_score, it->attention_score);
        }
        EXPECT_EQ(result->best_ids, test::reference_ids("best." + tag));
        // The result carries the greedy CTC path of the same frames beside the rescored best.
        EXPECT_EQ(result->greedy_ids, dolphin_greedy_ctc_path(*log_probs, pack.config.vocab_size, pack.options(code).blank_id));
        EXPECT_FALSE(result->greedy_ids.empty());
        // The rescored order is the reference's wherever neighbouring scores are further apart than
        // twice the tolerance.
        std::vector<std::size_t> order(att.size());
        std::iota(order.begin(), order.end(), 0);
        std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return att[a] > att[b]; });
        ASSERT_EQ(result->rescored.size(), order.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            double gap = std::numeric_limits<double>::infinity();
            if (i > 0) gap = std::min(gap, double(att[order[i - 1]]) - att[order[i]]);
            if (i + 1 < order.size()) gap = std::min(gap, double(att[order[i]]) - att[order[i + 1]]);
            if (gap > 2 * kScoreTolerance * std::abs(att[order[i]])) {
                EXPECT_EQ(result->rescored[i].ids, test::reference_ids(fmt::format("nbest.{}.{}", s, order[i]))) << i;
            }
        }
        ASSERT_EQ(steps.size(), frames + 2);
        for (std::uint64_t i = 0; i < frames + 2; ++i) EXPECT_EQ(steps[i], std::make_pair(i + 1, frames + 2));
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, DolphinJointDecode, ::testing::Values(Scheme::CnDialect, Scheme::Multilingual),
                         [](const auto& info) { return std::string(test::scheme_name(info.param)); });

// Encoder rows scaled far past the head's range: most probabilities underflow in the graph, and their
// logs are negative infinity while each frame's winner keeps a log of about zero.
TEST(DolphinCtcHead, UnderflowedProbabilitiesGiveNegativeInfinity) {
    if (!test::torch_available()) GTEST_SKIP() << "the checkpoint folder needs torch";
    DecodingPack pack(Scheme::Multilingual);
    std::vector<float> enc = test::reference()["enc.multilingual"].values;
    for (float& v : enc) v *= 1e4f;
    const std::uint64_t frames = enc.size() / 32, V = pack.config.vocab_size;
    auto log_probs = dolphin_ctc_log_probs(pack.runner, *pack.head, enc, frames);
    ASSERT_TRUE(log_probs) << log_probs.error().to_string();
    for (std::uint64_t t = 0; t < frames; ++t) {
        const std::span<const float> row(log_probs->data() + t * V, V);
        EXPECT_GT(std::ranges::count(row, -std::numeric_limits<float>::infinity()), 0) << t;
        EXPECT_NEAR(std::ranges::max(row), 0.0f, 1e-6f) << t;
        EXPECT_EQ(std::ranges::count_if(row, [](float v) { return std::isnan(v); }), 0) << t;
    }
}

TEST(DolphinJointDecodeRefusals, ShapesCancellationAndEmptyPrompt) {
    if (!test::torch_available()) GTEST_SKIP() << "the checkpoint folder needs torch";
    DecodingPack pack(Scheme::Multilingual);
    const auto& enc = test::reference()["enc.multilingual"].values;
    const std::uint64_t frames = enc.size() / 32;
    auto options = pack.options("zh");
    auto run = [&](std::span<const float> ctc, std::span<const float> rescoring, std::uint64_t n, const DolphinJointDecodeOptions& o,
                   const std::function<bool()>& cancel) {
        auto r = run_dolphin_joint_decode(pack.runner, *pack.head, *pack.decoder, ctc, rescoring, n, o, cancel, nullptr);
        EXPECT_FALSE(r);
        return r ? std::string() : r.error().to_string();
    };
    EXPECT_EQ(run(enc, enc, 0, options, {}), fmt::format("dolphin joint decode shape error: encoder_out has {} values, expected 0x32", enc.size()));
    EXPECT_EQ(run(enc, std::span(enc).first(32), frames, options, {}),
              fmt::format("dolphin joint decode shape error: rescoring_encoder_out has 32 values, expected {}x32", frames));
    auto blank = options;
    blank.blank_id = 120;
    EXPECT_EQ(run(enc, enc, frames, blank, {}), "dolphin joint decode shape error: blank id 120 out of vocab range 120");
    EXPECT_EQ(run(enc, enc, frames, options, [] { return true; }), "dolphin joint decode canceled at ctc prefix-beam search");
    // Canceled once the search is over: the rescoring's check before its graph.
    int polls = 0;
    EXPECT_EQ(run(enc, enc, frames, options, [&] { return ++polls > static_cast<int>(frames); }), "dolphin joint decode canceled at attention rescoring");
    auto no_prompt = options;
    no_prompt.prompt_ids.clear();
    EXPECT_EQ(run(enc, enc, frames, no_prompt, {}), "dolphin joint decode shape error: prompt prefix must be non-empty");
    auto long_hypothesis = [&](std::uint32_t token) {
        return build_dolphin_decoder_graph(pack.runner, *pack.decoder, enc, frames, options, {{{token}, 0.0f}}, {}, nullptr);
    };
    EXPECT_EQ(long_hypothesis(120).error().to_string(), "dolphin decoder shape error: prompt token 120 out of vocab range 120");
    // No hypotheses: no graph, an empty list, and still both rescoring steps.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
    const DolphinProgress progress = [&](std::uint64_t d, std::uint64_t t) { steps.emplace_back(d, t); };
    auto empty = build_dolphin_decoder_graph(pack.runner, *pack.decoder, enc, frames, options, {}, {}, &progress);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(steps, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{frames + 1, frames + 2}, {frames + 2, frames + 2}}));
}

// A CTC weight that swamps the attention scores makes equal CTC scores equal combined scores: the
// ids decide those ties, the empty list and a prefix first, whatever the beam order.
TEST(DolphinRescoring, EqualCombinedScoresFallBackToTheIds) {
    if (!test::torch_available()) GTEST_SKIP() << "the checkpoint folder needs torch";
    DecodingPack pack(Scheme::Multilingual);
    const auto& enc = test::reference()["enc.multilingual"].values;
    auto options = pack.options("zh");
    options.ctc_weight = 1e20f;
    const std::vector<CtcHypothesis> beam = {{{5, 7, 1}, -1.0f}, {{9}, -2.0f}, {{5, 7}, -1.0f}, {{}, -1.0f}};
    auto rescored = build_dolphin_decoder_graph(pack.runner, *pack.decoder, enc, enc.size() / 32, options, beam, {}, nullptr);
    ASSERT_TRUE(rescored) << rescored.error().to_string();
    std::vector<std::vector<std::uint32_t>> ids;
    for (const auto& h : *rescored) ids.push_back(h.ids);
    EXPECT_EQ(ids, (std::vector<std::vector<std::uint32_t>>{{}, {5, 7}, {5, 7, 1}, {9}}));
    EXPECT_EQ((*rescored)[0].combined_score, (*rescored)[2].combined_score);
    EXPECT_NE((*rescored)[0].attention_score, (*rescored)[1].attention_score);
}

// Frame-major log-probabilities from per-frame probabilities.
std::vector<float> logs(std::initializer_list<std::initializer_list<double>> frames) {
    std::vector<float> out;
    for (const auto& f : frames) {
        for (double p : f) out.push_back(static_cast<float>(std::log(p)));
    }
    return out;
}

TEST(DolphinPrefixBeam, CollapsesRepeatsKeepsTiesInIdOrderAndHonoursTheBeam) {
    // blank 0; token 1 twice without a blank collapses, across a blank it repeats.
    const auto lp = logs({{0.1, 0.8, 0.1}, {0.1, 0.8, 0.1}, {0.8, 0.1, 0.1}, {0.1, 0.8, 0.1}});
    EXPECT_EQ(dolphin_greedy_ctc_path(lp, 3, 0), (std::vector<std::uint32_t>{1, 1}));
    auto beams = dolphin_ctc_prefix_beam(lp, 4, 3, 10, 0, {}, nullptr);
    ASSERT_TRUE(beams);
    EXPECT_EQ(beams->front().ids, (std::vector<std::uint32_t>{1, 1}));
    // Two frames of equal tokens 1 and 2: [1] and [2] tie, [1] first; [1, 2] before [2, 1].
    const auto tie = logs({{0.2, 0.4, 0.4}});
    auto tied = dolphin_ctc_prefix_beam(tie, 1, 3, 10, 0, {}, nullptr);
    ASSERT_TRUE(tied);
    ASSERT_EQ(tied->size(), 3u);
    EXPECT_EQ((*tied)[0].ids, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ((*tied)[1].ids, (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE((*tied)[2].ids.empty());
    EXPECT_TRUE(ids_before(std::vector<std::uint32_t>{3}, std::vector<std::uint32_t>{3, 5}));
    EXPECT_TRUE(ids_before(std::vector<std::uint32_t>{3, 5}, std::vector<std::uint32_t>{3, 7}));
    // Beam 0 is 1: one beam, one candidate per frame.
    auto one = dolphin_ctc_prefix_beam(lp, 4, 3, 0, 0, {}, nullptr);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().ids, (std::vector<std::uint32_t>{1, 1}));
    EXPECT_NEAR(one->front().ctc_score, std::log(0.8) * 4, 1e-5);
    // All blank: the empty prefix survives.
    auto blank = dolphin_ctc_prefix_beam(logs({{0.9, 0.05, 0.05}}), 1, 3, 1, 0, {}, nullptr);
    EXPECT_TRUE(blank->front().ids.empty());
    EXPECT_TRUE(dolphin_greedy_ctc_path(logs({{0.9, 0.05, 0.05}}), 3, 0).empty());
    bool called = false;
    const DolphinProgress progress = [&](std::uint64_t, std::uint64_t) { called = true; };
    auto canceled = dolphin_ctc_prefix_beam(lp, 4, 3, 10, 0, [] { return true; }, &progress);
    ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error().to_string(), "dolphin joint decode canceled at ctc prefix-beam search");
    EXPECT_FALSE(called);
    // Rows that do not fill frames x vocab are refused before any is read.
    for (const auto& [frames, vocab] : {std::pair<std::uint64_t, std::uint64_t>{5, 3}, {4, 2}, {4, 0}}) {
        auto refused = dolphin_ctc_prefix_beam(lp, frames, vocab, 10, 0, {}, nullptr);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(),
                  fmt::format("dolphin joint decode shape error: ctc log-probs have 12 values, expected {}x{}", frames, vocab));
    }
}

TEST(DolphinPrefixBeam, LogAddExpAndRowLogProbability) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(log_add_exp(-inf, 2.0), 2.0);
    EXPECT_EQ(log_add_exp(2.0, -inf), 2.0);
    EXPECT_NEAR(log_add_exp(std::log(0.25), std::log(0.5)), std::log(0.75), 1e-12);
    const std::vector<float> row = {1.0f, std::nanf(""), 3.0f};
    EXPECT_TRUE(std::isnan(dolphin_row_log_probability(row, 0)));  // a NaN in the row poisons the sum
    const std::vector<float> plain = {1.0f, 2.0f, 3.0f};
    EXPECT_NEAR(dolphin_row_log_probability(plain, 2), 3.0 - std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0)), 1e-6);
}

}  // namespace
}  // namespace vestral::models::dolphin
