#pragma once
// Speakers heard in separate windows of one file linked into the file's speakers: the embeddings
// of an even spread clustered, then each window's embedded speakers given distinct clusters by
// least cosine distance in total, so that no two speakers of one window become one.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vestral::diarization {

struct WindowEmbedding {
    std::size_t window;
    std::uint32_t speaker;   // the window's own numbering
    std::vector<float> unit;  // a unit vector
};

// Per window and local speaker its cluster (-1: none, as for an embedding that is not finite or
// not as long as the first), `embedded` given in window order; the clusters' centroids in
// `centroids`. None once `keep_going` says stop: it is asked before each window's speakers are
// assigned, as a long file of many voices takes a while to assign.
std::optional<std::vector<std::vector<int>>> assign_window_speakers(std::span<const WindowEmbedding> embedded, std::size_t windows,
                                                                    std::uint32_t speakers, double threshold,
                                                                    std::vector<std::vector<float>>& centroids,
                                                                    const std::function<bool()>& keep_going);

}  // namespace vestral::diarization
