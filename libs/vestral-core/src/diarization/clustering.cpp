/*
 * Groups embeddings by repeatedly merging the two closest clusters, working from a full table of
 * centroid distances and a remembered nearest neighbour per cluster. A cluster is known by the
 * lowest index among its merged embeddings, and a separate list of roots records where each
 * embedding ended up. Merging stops at the threshold; after that small clusters are only
 * relabelled, so the table and the sizes stay as the last merge left them. The roots are turned
 * into consecutive numbers at the very end.
 */
#include "diarization/clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vestral::diarization {
namespace {

// Euclidean distance over the length of a, so b must be at least as long. For unit vectors it is
// the square root of 2 − 2·cosine: a cosine of 0.75 lies about 0.71 apart.
double distance(std::span<const double> a, std::span<const double> b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(sum);
}

// Once alive is false the other fields are stale and must not be read. nearest means something
// only while nearest_distance is finite.
struct Cluster {
    std::vector<double> centroid;
    std::size_t size = 0;
    bool alive = true;
    std::size_t nearest = 0;
    double nearest_distance = std::numeric_limits<double>::infinity();
};

// The clusters and the distances between their centroids, kept as they merge: a cluster that loses
// its nearest one searches again through a row of numbers, not through every centroid (one voice
// heard in every window grows one cluster that is everyone's nearest, and each merge moves it).
class Linkage {
public:
    // The table takes n² doubles: 10,000 embeddings need 800 MB.
    explicit Linkage(std::span<const std::vector<float>> embeddings) : n_(embeddings.size()), clusters_(n_), d_(n_ * n_, 0.0) {
        for (std::size_t i = 0; i < n_; ++i) {
            const std::vector<float> u = unit_vector(embeddings[i]);
            clusters_[i].centroid.assign(u.begin(), u.end());
            clusters_[i].size = 1;
        }
        for (std::size_t i = 0; i < n_; ++i) {
            for (std::size_t j = i + 1; j < n_; ++j) d_[i * n_ + j] = d_[j * n_ + i] = distance(clusters_[i].centroid, clusters_[j].centroid);
        }
        for (std::size_t i = 0; i < n_; ++i) find_nearest(i);
    }

    const Cluster& operator[](std::size_t i) const { return clusters_[i]; }
    double between(std::size_t i, std::size_t j) const { return d_[i * n_ + j]; }

    // b joins a (a < b): a takes the mean of both clusters' members as its centroid.
    void merge(std::size_t a, std::size_t b) {
        Cluster& kept = clusters_[a];
        Cluster& gone = clusters_[b];
        for (std::size_t d = 0; d < kept.centroid.size(); ++d) {
            // Weighted by size, so that every member counts equally: 0.2 from three members and
            // 0.6 from one give 0.3. The mean is not scaled back to unit length.
            kept.centroid[d] = (kept.centroid[d] * double(kept.size) + gone.centroid[d] * double(gone.size)) / double(kept.size + gone.size);
        }
        kept.size += gone.size;
        gone.alive = false;
        for (std::size_t i = 0; i < n_; ++i) {
            // The whole row of a is refreshed before any search below, because find_nearest reads
            // these distances. The row of b is left stale, as dead clusters are skipped.
            if (clusters_[i].alive && i != a) d_[i * n_ + a] = d_[a * n_ + i] = distance(clusters_[i].centroid, kept.centroid);
        }
        for (std::size_t i = 0; i < n_; ++i) {
            if (!clusters_[i].alive || i == a) continue;
            // A nearest that was a has moved and one that was b is gone, so the remembered
            // distance no longer holds. For the others only the moved centroid can have come
            // closer, which one comparison settles.
            if (clusters_[i].nearest == a || clusters_[i].nearest == b) {
                find_nearest(i);
            } else if (const double d = between(i, a); d < clusters_[i].nearest_distance) {
                clusters_[i].nearest_distance = d;
                clusters_[i].nearest = a;
            }
        }
        find_nearest(a);
    }

private:
    // On a tie the lowest index wins. With no other cluster alive the distance stays infinite.
    void find_nearest(std::size_t i) {
        Cluster& c = clusters_[i];
        c.nearest_distance = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < n_; ++j) {
            if (j == i || !clusters_[j].alive) continue;
            if (const double d = between(i, j); d < c.nearest_distance) {
                c.nearest_distance = d;
                c.nearest = j;
            }
        }
    }

    // Declared first because the constructor sizes the other two members from it.
    std::size_t n_;
    std::vector<Cluster> clusters_;
    std::vector<double> d_;  // n × n
};

// Cluster numbers in order of first appearance.
std::vector<std::uint32_t> renumbered(std::span<const std::size_t> roots) {
    // Roots 4, 2, 4, 7 become 0, 1, 0, 2.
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
    // A zero vector has no direction, and dividing by its norm would give NaN.
    if (norm > 0) {
        for (float& x : out) x = static_cast<float>(x / norm);
    }
    return out;
}

bool all_finite(std::span<const float> v) {
    return std::ranges::all_of(v, [](float x) { return std::isfinite(x); });
}

std::vector<std::uint32_t> cluster_embeddings(std::span<const std::vector<float>> embeddings, double threshold, std::size_t min_size) {
    const std::size_t n = embeddings.size();
    Linkage clusters(embeddings);
    // Per embedding the index of the cluster that holds it, at first its own.
    std::vector<std::size_t> root(n);
    std::iota(root.begin(), root.end(), 0);
    // The closest pair merges while it is within the threshold, into the lower index.
    for (std::size_t merges = 1; merges < n; ++merges) {
        std::size_t a = n;
        for (std::size_t i = 0; i < n; ++i) {
            if (clusters[i].alive && (a == n || clusters[i].nearest_distance < clusters[a].nearest_distance)) a = i;
        }
        // A pair exactly at the threshold still merges.
        if (clusters[a].nearest_distance > threshold) break;
        std::size_t b = clusters[a].nearest;
        if (b < a) std::swap(a, b);
        clusters.merge(a, b);
        for (std::size_t& r : root) r = r == b ? a : r;
    }
    // Small clusters join the nearest large one.
    std::vector<std::size_t> large;
    for (std::size_t i = 0; i < n; ++i) {
        if (clusters[i].alive && clusters[i].size >= min_size) large.push_back(i);
    }
    if (!large.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!clusters[i].alive || clusters[i].size >= min_size) continue;
            // Only large clusters are candidates, and neither sizes nor centroids change here, so
            // the order in which small clusters are placed does not affect the result.
            const auto nearest = std::ranges::min(large, {}, [&](std::size_t j) { return clusters.between(i, j); });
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
        // Each label must be below clusters. A cluster no label names keeps an empty sum and
        // yields an empty centroid.
        auto& sum = sums[labels[i]];
        sum.resize(u.size(), 0.0);
        for (std::size_t d = 0; d < u.size(); ++d) sum[d] += u[d];
    }
    std::vector<std::vector<float>> out;
    for (const auto& sum : sums) {
        // The sum is not divided by the member count: scaling to unit length gives the same
        // direction either way.
        const std::vector<float> as_float(sum.begin(), sum.end());
        out.push_back(unit_vector(as_float));
    }
    return out;
}

}  // namespace vestral::diarization
