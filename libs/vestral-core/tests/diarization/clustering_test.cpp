// Centroid-linkage clustering of recorded embedding sets against the textbook linkage of the
// reference script at three thresholds, the merge of small clusters, the least-cost assignment of
// recorded cost matrices against every injective map, and windows' speakers assigned until a stop
// and, on random files, as the plain products of each window's speakers and the centroids assign them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <optional>
#include <random>
#include <utility>

#include "diarization/assignment.h"
#include "diarization/centroid_costs.h"
#include "diarization/clustering.h"
#include "diarization/window_clusters.h"
#include "reference_fixture.h"

namespace vestral::diarization::test {
namespace {

std::vector<std::vector<float>> columns(const nn::test::GoldenTensor& t) {
    const auto dim = static_cast<std::size_t>(t.dims[0]);
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i + dim <= t.values.size(); i += dim) out.emplace_back(t.values.begin() + i, t.values.begin() + i + dim);
    return out;
}

TEST_F(DiarizationReference, CentroidLinkageCutsWhereTheReferenceDoes) {
    for (const char* set : {"voices", "blobs"}) {
        for (const char* threshold : {"0.5", "0.7045654963945799", "1.2"}) {
            SCOPED_TRACE(fmt::format("{} at {}", set, threshold));
            const std::vector<float>& want = reference()[fmt::format("labels.{}.{}", set, threshold)].values;
            const std::vector<std::uint32_t> got = cluster_embeddings(columns(reference()[set]), std::stod(threshold), 1);
            EXPECT_EQ(std::vector<float>(got.begin(), got.end()), want);
        }
    }
}

TEST(Clustering, SmallClustersJoinTheNearestLargeOne) {
    // Two tight groups of three, and a lone point nearer the second.
    const std::vector<std::vector<float>> points = {{1, 0, 0}, {0.99f, 0.1f, 0}, {0, 1, 0}, {0.98f, 0, 0.15f}, {0, 0.99f, 0.1f},
                                                     {0.1f, 0.98f, 0}, {0.2f, 0.7f, 0.7f}};
    EXPECT_EQ(cluster_embeddings(points, 0.3, 1), (std::vector<std::uint32_t>{0, 0, 1, 0, 1, 1, 2}));
    EXPECT_EQ(cluster_embeddings(points, 0.3, 3), (std::vector<std::uint32_t>{0, 0, 1, 0, 1, 1, 1}));
    // Without a cluster as large as the minimum nothing is merged.
    EXPECT_EQ(cluster_embeddings(points, 0.3, 4), (std::vector<std::uint32_t>{0, 0, 1, 0, 1, 1, 2}));
    EXPECT_TRUE(cluster_embeddings({}, 0.3, 1).empty());
}

TEST_F(DiarizationReference, AssignmentCostsLeastWithDistinctColumns) {
    for (const char* name : {"wide", "tall", "square", "row"}) {
        SCOPED_TRACE(name);
        const nn::test::GoldenTensor& cost = reference()[fmt::format("cost.{}", name)];
        const auto cols = static_cast<std::size_t>(cost.dims[0]), rows = static_cast<std::size_t>(cost.dims[1]);
        const std::vector<double> c(cost.values.begin(), cost.values.end());
        const std::vector<int> got = min_cost_assignment(c, rows, cols);
        EXPECT_EQ(std::vector<float>(got.begin(), got.end()), reference()[fmt::format("assigned.{}", name)].values);
    }
    EXPECT_EQ(min_cost_assignment({}, 2, 0), (std::vector<int>{-1, -1}));
}

// Each window's speakers are assigned only while the caller lets the work go on.
TEST(WindowClusters, AssigningStopsAtTheWindowWhereItIsTold) {
    std::vector<WindowEmbedding> embedded;
    for (std::size_t w = 0; w < 5; ++w) embedded.push_back({w, 0, {1, 0}});
    std::vector<std::vector<float>> centroids;
    std::size_t asked = 0;
    EXPECT_FALSE(assign_window_speakers(embedded, 5, 1, 0.5, centroids, [&] { return ++asked < 3; }));
    EXPECT_EQ(asked, 3u);
    const auto whole = assign_window_speakers(embedded, 5, 1, 0.5, centroids, [] { return true; });
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, std::vector<std::vector<int>>(5, {0}));
}

std::vector<float> random_unit(std::mt19937& rng, std::size_t dims) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(dims);
    for (float& x : v) x = g(rng);
    return unit_vector(v);
}

// 1 − the dot product, summed in double in the order of the dimensions.
double plain_cost(std::span<const float> centroid, std::span<const float> unit) {
    double dot = 0;
    for (std::size_t d = 0; d < centroid.size(); ++d) dot += double(centroid[d]) * unit[d];
    return 1.0 - dot;
}

// Sizes around the tiles' edges: a row or a centroid left over, and more rows than one block, on
// every instruction set the CPU has (the CPU's own choice among them too).
TEST(CentroidCosts, EachCostIsThePlainSumToTheBit) {
    const std::pair<std::optional<CentroidCostIsa>, const char*> isas[] = {
        {std::nullopt, "chosen"}, {CentroidCostIsa::Plain, "plain"}, {CentroidCostIsa::Avx2, "avx2"}, {CentroidCostIsa::Avx512, "avx512"}};
    for (const auto& [isa, name] : isas) {
        if (isa && !centroid_cost_isa_available(*isa)) continue;  // a set this CPU lacks has nothing to run
        SCOPED_TRACE(name);
        std::mt19937 rng(5);
        const std::vector<std::array<std::size_t, 3>> sizes = {{1, 1, 1}, {3, 7, 5}, {4, 8, 256}, {5, 9, 192}, {130, 17, 33}, {2, 0, 4}};
        for (const auto [rows, clusters, dims] : sizes) {
            SCOPED_TRACE(fmt::format("{} rows, {} clusters, {} dimensions", rows, clusters, dims));
            std::vector<std::vector<float>> centroids, units;
            for (std::size_t c = 0; c < clusters; ++c) centroids.push_back(random_unit(rng, dims));
            for (std::size_t r = 0; r < rows; ++r) units.push_back(random_unit(rng, dims));
            std::vector<const float*> row_data;
            for (const auto& u : units) row_data.push_back(u.data());
            const std::vector<double> got = CentroidCosts(centroids).of(row_data, isa);
            ASSERT_EQ(got.size(), rows * clusters);
            for (std::size_t r = 0; r < rows; ++r) {
                for (std::size_t c = 0; c < clusters; ++c) EXPECT_EQ(got[r * clusters + c], plain_cost(centroids[c], units[r])) << r << ", " << c;
            }
        }
    }
}

// Files of windows with none to four speakers each (some not finite), past a block of costs worked
// out together: each window's speakers go where the plain costs to the centroids send them.
TEST(WindowClusters, EachWindowIsAssignedAsItsPlainCostsSay) {
    std::mt19937 rng(9);
    for (const std::size_t windows : {3u, 90u, 700u}) {
        SCOPED_TRACE(fmt::format("{} windows", windows));
        std::vector<std::vector<float>> voices;
        for (int v = 0; v < 6; ++v) voices.push_back(random_unit(rng, 16));
        std::vector<WindowEmbedding> embedded;
        for (std::size_t w = 0; w < windows; ++w) {
            for (std::uint32_t k = 0, n = rng() % 5; k < n; ++k) {
                std::vector<float> v = voices[rng() % voices.size()];
                for (float& x : v) x += 0.2f * std::normal_distribution<float>(0.0f, 1.0f)(rng);
                if (rng() % 50 == 0) v[0] = NAN;
                embedded.push_back({w, k, unit_vector(v)});
            }
        }
        std::vector<std::vector<float>> centroids;
        const auto got = assign_window_speakers(embedded, windows, 4, 0.7, centroids, [] { return true; });
        ASSERT_TRUE(got);
        std::vector<std::vector<int>> want(windows, std::vector<int>(4, -1));
        for (std::size_t first = 0; first < embedded.size();) {
            std::vector<const WindowEmbedding*> speakers;
            std::size_t end = first;
            for (; end < embedded.size() && embedded[end].window == embedded[first].window; ++end) {
                if (std::isfinite(embedded[end].unit[0])) speakers.push_back(&embedded[end]);
            }
            std::vector<double> cost;
            for (const WindowEmbedding* e : speakers) {
                for (const auto& c : centroids) cost.push_back(plain_cost(c, e->unit));
            }
            const std::vector<int> chosen = min_cost_assignment(cost, speakers.size(), centroids.size());
            for (std::size_t i = 0; i < speakers.size(); ++i) want[speakers[i]->window][speakers[i]->speaker] = chosen[i];
            first = end;
        }
        EXPECT_EQ(*got, want);
    }
}

}  // namespace
}  // namespace vestral::diarization::test
