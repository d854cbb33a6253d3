#include "diarization/window_clusters.h"

#include <algorithm>
#include <cmath>

#include "diarization/assignment.h"
#include "diarization/clustering.h"

namespace vestral::diarization {
namespace {

// Clustering costs the square of its embeddings: a longer file clusters an even spread of this
// many, and every window's speakers are then assigned to those clusters like the rest.
constexpr std::size_t kMaxClusteredEmbeddings = 1000;
// A cluster of fewer than a tenth of the embeddings (at most this many) joins the nearest larger one.
constexpr std::size_t kMaxMinClusterSize = 12;

bool finite(std::span<const float> v) {
    return std::ranges::all_of(v, [](float x) { return std::isfinite(x); });
}

}  // namespace

std::optional<std::vector<std::vector<int>>> assign_window_speakers(std::span<const WindowEmbedding> embedded, std::size_t windows,
                                                                    std::uint32_t speakers, double threshold,
                                                                    std::vector<std::vector<float>>& centroids,
                                                                    const std::function<bool()>& keep_going) {
    std::vector<std::vector<int>> assignment(windows, std::vector<int>(speakers, -1));
    centroids.clear();
    // An embedding with a NaN or an infinity (of audio the embedder could not take) places its speaker
    // nowhere: its costs would have no order, and the least-cost assignment would never end.
    std::vector<const WindowEmbedding*> usable;
    for (const WindowEmbedding& e : embedded) {
        if (finite(e.unit)) usable.push_back(&e);
    }
    if (usable.empty()) return assignment;
    const std::size_t stride = (usable.size() + kMaxClusteredEmbeddings - 1) / kMaxClusteredEmbeddings;
    std::vector<std::vector<float>> sample;
    for (std::size_t i = 0; i < usable.size(); i += stride) sample.push_back(usable[i]->unit);
    const std::size_t min_size = std::clamp<std::size_t>(sample.size() / 10, 1, kMaxMinClusterSize);
    const std::vector<std::uint32_t> labels = cluster_embeddings(sample, threshold, min_size);
    const std::size_t clusters = labels.empty() ? 0 : *std::ranges::max_element(labels) + 1;
    centroids = cluster_centroids(sample, labels, clusters);

    for (std::size_t first = 0; first < usable.size();) {
        if (!keep_going()) return std::nullopt;
        std::size_t end = first;
        while (end < usable.size() && usable[end]->window == usable[first]->window) ++end;
        std::vector<double> cost;
        for (std::size_t e = first; e < end; ++e) {
            for (const auto& c : centroids) {
                double dot = 0;
                for (std::size_t d = 0; d < c.size(); ++d) dot += double(c[d]) * usable[e]->unit[d];
                cost.push_back(1.0 - dot);
            }
        }
        const std::vector<int> chosen = min_cost_assignment(cost, end - first, clusters);
        for (std::size_t e = first; e < end; ++e) assignment[usable[e]->window][usable[e]->speaker] = chosen[e - first];
        first = end;
    }
    return assignment;
}

}  // namespace vestral::diarization
