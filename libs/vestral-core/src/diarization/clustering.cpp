#include "diarization/clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vestral::diarization {
namespace {

double distance(std::span<const double> a, std::span<const double> b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum);
}

struct Cluster {
    std::vector<double> centroid;
    std::size_t size = 0;
    bool alive = true;
    std::size_t nearest = 0;
    double nearest_distance = std::numeric_limits<double>::infinity();
};

void find_nearest(std::vector<Cluster>& clusters, std::size_t i) {
    Cluster& c = clusters[i];
    c.nearest_distance = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < clusters.size(); ++j) {
        if (j == i || !clusters[j].alive) continue;
        const double d = distance(c.centroid, clusters[j].centroid);
        if (d < c.nearest_distance) {
            c.nearest_distance = d;
            c.nearest = j;
        }
    }
}

// Cluster numbers in order of first appearance.
std::vector<std::uint32_t> renumbered(std::span<const std::size_t> roots) {
    std::vector<std::uint32_t> out(roots.size());
    std::vector<std::pair<std::size_t, std::uint32_t>> seen;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        auto it = std::ranges::find(seen, roots[i], &std::pair<std::size_t, std::uint32_t>::first);
        if (it == seen.end()) it = seen.insert(seen.end(), {roots[i], static_cast<std::uint32_t>(seen.size())});
        out[i] = it->second;
    }
    return out;
}

}  // namespace

std::vector<float> unit_vector(std::span<const float> v) {
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    norm = std::sqrt(norm);
    std::vector<float> out(v.begin(), v.end());
    if (norm > 0) {
        for (float& x : out) x = static_cast<float>(x / norm);
    }
    return out;
}

std::vector<std::uint32_t> cluster_embeddings(std::span<const std::vector<float>> embeddings, double threshold, std::size_t min_size) {
    const std::size_t n = embeddings.size();
    std::vector<Cluster> clusters(n);
    std::vector<std::size_t> root(n);
    std::iota(root.begin(), root.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<float> u = unit_vector(embeddings[i]);
        clusters[i].centroid.assign(u.begin(), u.end());
        clusters[i].size = 1;
    }
    for (std::size_t i = 0; i < n; ++i) find_nearest(clusters, i);
    // The closest pair merges while it is within the threshold; the merged cluster takes the lower
    // index and the mean of both clusters' members as its centroid.
    for (std::size_t merges = 1; merges < n; ++merges) {
        std::size_t a = n;
        for (std::size_t i = 0; i < n; ++i) {
            if (clusters[i].alive && (a == n || clusters[i].nearest_distance < clusters[a].nearest_distance)) a = i;
        }
        if (clusters[a].nearest_distance > threshold) break;
        std::size_t b = clusters[a].nearest;
        if (b < a) std::swap(a, b);
        Cluster& kept = clusters[a];
        Cluster& gone = clusters[b];
        for (std::size_t d = 0; d < kept.centroid.size(); ++d) {
            kept.centroid[d] = (kept.centroid[d] * double(kept.size) + gone.centroid[d] * double(gone.size)) / double(kept.size + gone.size);
        }
        kept.size += gone.size;
        gone.alive = false;
        for (std::size_t& r : root) r = r == b ? a : r;
        for (std::size_t i = 0; i < n; ++i) {
            if (!clusters[i].alive || i == a) continue;
            if (clusters[i].nearest == a || clusters[i].nearest == b) {
                find_nearest(clusters, i);
            } else if (const double d = distance(clusters[i].centroid, kept.centroid); d < clusters[i].nearest_distance) {
                clusters[i].nearest_distance = d;
                clusters[i].nearest = a;
            }
        }
        find_nearest(clusters, a);
    }
    // Small clusters join the nearest large one.
    std::vector<std::size_t> large;
    for (std::size_t i = 0; i < n; ++i) {
        if (clusters[i].alive && clusters[i].size >= min_size) large.push_back(i);
    }
    if (!large.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!clusters[i].alive || clusters[i].size >= min_size) continue;
            const auto nearest = std::ranges::min(large, {}, [&](std::size_t j) { return distance(clusters[i].centroid, clusters[j].centroid); });
            for (std::size_t& r : root) r = r == i ? nearest : r;
        }
    }
    return renumbered(root);
}

std::vector<std::vector<float>> cluster_centroids(std::span<const std::vector<float>> embeddings, std::span<const std::uint32_t> labels,
                                                  std::size_t clusters) {
    std::vector<std::vector<double>> sums(clusters);
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const std::vector<float> u = unit_vector(embeddings[i]);
        auto& sum = sums[labels[i]];
        sum.resize(u.size(), 0.0);
        for (std::size_t d = 0; d < u.size(); ++d) sum[d] += u[d];
    }
    std::vector<std::vector<float>> out;
    for (const auto& sum : sums) {
        const std::vector<float> as_float(sum.begin(), sum.end());
        out.push_back(unit_vector(as_float));
    }
    return out;
}

}  // namespace vestral::diarization
