#include "diarization/window_clusters.h"

#include <algorithm>

#include "diarization/assignment.h"
#include "diarization/centroid_costs.h"
#include "diarization/clustering.h"

namespace vestral::diarization {
namespace {

// Clustering costs the square of its embeddings: a longer file clusters an even spread of this
// many, and every window's speakers are then assigned to those clusters like the rest.
constexpr std::size_t kMaxClusteredEmbeddings = 1000;
// A cluster of fewer than a tenth of the embeddings (at most this many) joins the nearest larger one.
constexpr std::size_t kMaxMinClusterSize = 12;
// Speakers whose costs are worked out at once: a few tiles of rows, their costs well inside a cache.
constexpr std::size_t kCostedTogether = 128;

}  // namespace

std::optional<std::vector<std::vector<int>>> assign_window_speakers(std::span<const WindowEmbedding> embedded, std::size_t windows,
                                                                    std::uint32_t speakers, double threshold,
                                                                    std::vector<std::vector<float>>& centroids,
                                                                    const std::function<bool()>& keep_going) {
    std::vector<std::vector<int>> assignment(windows, std::vector<int>(speakers, -1));
    centroids.clear();
    // An embedding with a NaN or an infinity (a damaged embedder's) places its speaker
    // nowhere: its costs would have no order, and the least-cost assignment would never end. One of
    // another length than the first is no point of the same space.
    std::vector<const WindowEmbedding*> usable;
    for (const WindowEmbedding& e : embedded) {
        if (all_finite(e.unit) && (usable.empty() || e.unit.size() == usable.front()->unit.size())) usable.push_back(&e);
    }
    if (usable.empty()) return assignment;
    const std::size_t stride = (usable.size() + kMaxClusteredEmbeddings - 1) / kMaxClusteredEmbeddings;
    std::vector<std::vector<float>> sample;
    for (std::size_t i = 0; i < usable.size(); i += stride) sample.push_back(usable[i]->unit);
    const std::size_t min_size = std::clamp<std::size_t>(sample.size() / 10, 1, kMaxMinClusterSize);
    const std::vector<std::uint32_t> labels = cluster_embeddings(sample, threshold, min_size);
    const std::size_t clusters = labels.empty() ? 0 : *std::ranges::max_element(labels) + 1;
    centroids = cluster_centroids(sample, labels, clusters);

    // The end of the speakers of the window of usable[i].
    const auto window_end = [&](std::size_t i) {
        const std::size_t window = usable[i]->window;
        while (i < usable.size() && usable[i]->window == window) ++i;
        return i;
    };
    const CentroidCosts costs(centroids);
    std::vector<const float*> rows;
    for (std::size_t chunk = 0; chunk < usable.size();) {
        // Whole windows, about kCostedTogether speakers of them, costed together.
        std::size_t chunk_end = chunk;
        while (chunk_end < usable.size() && chunk_end - chunk < kCostedTogether) chunk_end = window_end(chunk_end);
        rows.clear();
        for (std::size_t e = chunk; e < chunk_end; ++e) rows.push_back(usable[e]->unit.data());
        const std::vector<double> cost = costs.of(rows);
        for (std::size_t first = chunk, end = 0; first < chunk_end; first = end) {
            if (!keep_going()) return std::nullopt;
            end = window_end(first);
            const std::vector<int> chosen =
                min_cost_assignment(std::span<const double>(cost).subspan((first - chunk) * clusters, (end - first) * clusters), end - first, clusters);
            for (std::size_t e = first; e < end; ++e) assignment[usable[e]->window][usable[e]->speaker] = chosen[e - first];
        }
        chunk = chunk_end;
    }
    return assignment;
}

}  // namespace vestral::diarization
