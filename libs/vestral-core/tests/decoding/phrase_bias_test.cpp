#include "decoding/phrase_bias.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace vestral::decoding {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Row of 12 zeros with id 0 at `best`, so "competitive" means a logit >= best - 12.
std::vector<float> row_with_best(float best) {
    std::vector<float> row(12, 0.0f);
    row[0] = best;
    return row;
}

std::vector<float> boosted(std::vector<float> row, std::vector<std::uint32_t> generated, std::vector<PhraseBiasEntry> entries) {
    PhraseBias(std::move(entries)).apply(row, generated);
    return row;
}

TEST(PhraseBiasBoost, NoEntriesLeavesTheRowUntouched) {
    auto row = row_with_best(5.0f);
    row[3] = kInf;
    EXPECT_EQ(boosted(row, {1, 2}, {}), row);
}

TEST(PhraseBiasBoost, SequenceWalk) {
    const std::vector<PhraseBiasEntry> e = {{{{5, 9}}, 2.0f}};
    // Nothing generated: the first id gains the plain weight.
    EXPECT_FLOAT_EQ(boosted(row_with_best(1.0f), {}, e)[5], 2.0f);
    // After 5: id 9 gains 4 when competitive, 2 when not.
    EXPECT_FLOAT_EQ(boosted(row_with_best(1.0f), {5}, e)[9], 4.0f);
    EXPECT_FLOAT_EQ(boosted(row_with_best(12.0f), {5}, e)[9], 4.0f);   // exactly 12 below counts
    EXPECT_FLOAT_EQ(boosted(row_with_best(12.5f), {5}, e)[9], 2.0f);
    EXPECT_FLOAT_EQ(boosted(row_with_best(12.5f), {5}, e)[5], 0.0f);  // only the next id is boosted
    // After 5, 9: nothing for this sequence.
    EXPECT_EQ(boosted(row_with_best(1.0f), {5, 9}, e), row_with_best(1.0f));
}

TEST(PhraseBiasBoost, ScaledBoostsAreCappedAndPenaltiesAlwaysScale) {
    const std::vector<PhraseBiasEntry> strong = {{{{1, 2, 3}}, 8.0f}};
    EXPECT_FLOAT_EQ(boosted(row_with_best(1.0f), {1, 2}, strong)[3], 20.0f);
    const std::vector<PhraseBiasEntry> penalty = {{{{4, 6}}, -3.0f}};
    EXPECT_FLOAT_EQ(boosted(row_with_best(1.0f), {4}, penalty)[6], -6.0f);
    EXPECT_FLOAT_EQ(boosted(row_with_best(50.0f), {4}, penalty)[6], -6.0f);
    const std::vector<PhraseBiasEntry> huge_penalty = {{{{4, 6, 7}}, -9.0f}};
    EXPECT_FLOAT_EQ(boosted(row_with_best(1.0f), {4, 6}, huge_penalty)[7], -20.0f);
}

TEST(PhraseBiasBoost, StrongestMagnitudeWinsFirstOnTies) {
    const std::vector<PhraseBiasEntry> e = {{{{7}}, 3.0f}, {{{7}}, -5.0f}};
    EXPECT_FLOAT_EQ(boosted(row_with_best(1.0f), {}, e)[7], -5.0f);
    const std::vector<PhraseBiasEntry> tie = {{{{7}}, 3.0f}, {{{7}}, -3.0f}};
    EXPECT_FLOAT_EQ(boosted(row_with_best(1.0f), {}, tie)[7], 3.0f);
}

TEST(PhraseBiasBoost, LongestPartialMatchDecides) {
    // Generated tail "1 1": for [1, 1, 2] the longest matched prefix is 2 ids, so 2 gets 3 × w.
    const std::vector<PhraseBiasEntry> e = {{{{1, 1, 2}}, 1.5f}};
    auto row = boosted(row_with_best(1.0f), {9, 1, 1}, e);
    EXPECT_FLOAT_EQ(row[2], 4.5f);
    EXPECT_FLOAT_EQ(row[1], 0.0f);
}

TEST(PhraseBiasBoost, NonFiniteAndOutsideIdsAreLeftAlone) {
    auto row = row_with_best(1.0f);
    row[4] = -kInf;
    const std::vector<PhraseBiasEntry> e = {PhraseBiasEntry{{{4}, {40}, {}}, 2.0f}};
    auto out = boosted(row, {}, e);
    EXPECT_EQ(out[4], -kInf);
    EXPECT_EQ(out.size(), 12u);
    // A row with no finite logit: nothing is competitive, plain weights only.
    std::vector<float> dead(12, -kInf);
    dead[3] = kInf;
    EXPECT_EQ(boosted(dead, {}, {PhraseBiasEntry{{{3}}, 2.0f}})[3], kInf);
}

// The rule one sequence at a time: its longest prefix the generated ids end with, searched from
// the longest down, each candidate compared whole.
std::vector<float> boosted_one_by_one(std::vector<float> row, std::span<const std::uint32_t> generated,
                                      const std::vector<PhraseBiasEntry>& entries) {
    const auto ends_with = [&](std::span<const std::uint32_t> tail) {
        return generated.size() >= tail.size() && std::ranges::equal(tail, generated.last(tail.size()));
    };
    float best = -kInf;
    for (float v : row) {
        if (std::isfinite(v)) best = std::max(best, v);
    }
    std::map<std::uint32_t, float> boosts;
    for (const auto& entry : entries) {
        for (const auto& seq : entry.sequences) {
            if (seq.empty() || ends_with(seq)) continue;
            std::size_t c = std::min(generated.size(), seq.size() - 1);
            while (!ends_with(std::span(seq).first(c))) --c;
            const std::uint32_t t = seq[c];
            const float logit = t < row.size() ? row[t] : -kInf;
            float e = entry.weight;
            if (c > 0 && (logit >= best - 12.0f || !(entry.weight > 0))) {
                e = std::clamp(entry.weight * static_cast<float>(c + 1), -20.0f, 20.0f);
            }
            auto it = boosts.try_emplace(t, 0.0f).first;
            if (std::fabs(e) > std::fabs(it->second)) it->second = e;
        }
    }
    for (const auto& [t, boost] : boosts) {
        if (t < row.size() && std::isfinite(row[t])) row[t] += boost;
    }
    return row;
}

TEST(PhraseBiasBoost, TheIndexBoostsAsEachSequenceSearchedAloneDoes) {
    std::mt19937 rng(17);
    constexpr float kWeights[] = {1.5f, -1.5f, 2.0f, -2.0f, 7.0f, -9.0f, 0.25f, 1000.0f};
    for (int round = 0; round < 3000; ++round) {
        // Few ids, so sequences share prefixes, repeat ids and end inside one another; the
        // largest id lies outside the row.
        const std::uint32_t ids = 2 + rng() % 3;
        std::vector<PhraseBiasEntry> entries(1 + rng() % 6);
        for (auto& entry : entries) {
            entry.weight = kWeights[rng() % std::size(kWeights)];
            for (auto n = 1 + rng() % 2; n > 0; --n) {
                auto& seq = entry.sequences.emplace_back(rng() % 7);
                for (auto& id : seq) id = rng() % (ids + 1);
            }
        }
        std::vector<std::uint32_t> generated(rng() % 10);
        for (auto& id : generated) id = rng() % ids;
        std::vector<float> row(ids);
        for (auto& v : row) v = static_cast<float>(rng() % 30) - 15.0f;
        if (rng() % 8 == 0) row[0] = -kInf;
        EXPECT_EQ(boosted(row, generated, entries), boosted_one_by_one(row, generated, entries)) << "round " << round;
    }
}

}  // namespace
}  // namespace vestral::decoding
