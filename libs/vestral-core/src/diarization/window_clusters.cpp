#include "diarization/window_clusters.h"

#include <algorithm>

#include "diarization/assignment.h"
#include "diarization/clustering.h"

namespace vestral::diarization {
namespace {

// Clustering costs the square of its embeddings: a longer file clusters an even spread of this
// many, and every window's speakers are then assigned to those clusters like the rest.
constexpr std::size_t kMaxClusteredEmbeddings = 1000;
// A cluster of fewer than a tenth of the embeddings (at most this many) joins the nearest larger one.
constexpr std::size_t kMaxMinClusterSize = 12;

}  // namespace

std::vector<std::vector<int>> assign_window_speakers(std::span<const WindowEmbedding> embedded, std::size_t windows, std::uint32_t speakers,
                                                     double threshold, std::vector<std::vector<float>>& centroids) {
    std::vector<std::vector<int>> assignment(windows, std::vector<int>(speakers, -1));
    centroids.clear();
    if (embedded.empty()) return assignment;
    const std::size_t stride = (embedded.size() + kMaxClusteredEmbeddings - 1) / kMaxClusteredEmbeddings;
    std::vector<std::vector<float>> sample;
    for (std::size_t i = 0; i < embedded.size(); i += stride) sample.push_back(embedded[i].unit);
    const std::size_t min_size = std::clamp<std::size_t>(sample.size() / 10, 1, kMaxMinClusterSize);
    const std::vector<std::uint32_t> labels = cluster_embeddings(sample, threshold, min_size);
    const std::size_t clusters = labels.empty() ? 0 : *std::ranges::max_element(labels) + 1;
    centroids = cluster_centroids(sample, labels, clusters);

    for (std::size_t first = 0; first < embedded.size();) {
        std::size_t end = first;
        while (end < embedded.size() && embedded[end].window == embedded[first].window) ++end;
        std::vector<double> cost;
        for (std::size_t e = first; e < end; ++e) {
            for (const auto& c : centroids) {
                double dot = 0;
                for (std::size_t d = 0; d < c.size(); ++d) dot += double(c[d]) * embedded[e].unit[d];
                cost.push_back(1.0 - dot);
            }
        }
        const std::vector<int> chosen = min_cost_assignment(cost, end - first, clusters);
        for (std::size_t e = first; e < end; ++e) assignment[embedded[e].window][embedded[e].speaker] = chosen[e - first];
        first = end;
    }
    return assignment;
}

}  // namespace vestral::diarization
