// Centroid-linkage clustering of recorded embedding sets against the textbook linkage of the
// reference script at three thresholds, the merge of small clusters, the least-cost assignment of
// recorded cost matrices against every injective map, and windows' speakers assigned until a stop.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "diarization/assignment.h"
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

}  // namespace
}  // namespace vestral::diarization::test
