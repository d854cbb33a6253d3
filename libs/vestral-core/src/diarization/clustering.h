#pragma once
// Agglomerative clustering of speaker embeddings: each made a unit vector, clusters merged by
// centroid linkage (the pair of clusters whose centroids, the means of their members, lie closest)
// until the closest pair is farther apart than the threshold; then every cluster smaller than the
// minimum size joins the larger cluster whose centroid is nearest. It holds the distances between
// every two embeddings, so its caller bounds how many it clusters.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vestral::diarization {

// Per embedding its cluster, numbered from 0 in order of first appearance. Without a cluster of at
// least `min_size` members none is merged.
std::vector<std::uint32_t> cluster_embeddings(std::span<const std::vector<float>> embeddings, double threshold, std::size_t min_size);

// The unit vector of `v` (zeros stay zeros).
std::vector<float> unit_vector(std::span<const float> v);
// Whether `v` holds no NaN and no infinity.
bool all_finite(std::span<const float> v);
// The unit vector of the mean of the members of each of `clusters` clusters.
std::vector<std::vector<float>> cluster_centroids(std::span<const std::vector<float>> embeddings, std::span<const std::uint32_t> labels,
                                                  std::size_t clusters);

}  // namespace vestral::diarization
