#pragma once
// How far apart one speaker's embeddings may lie and how close an enrolled person's signature must
// be, per embedder architecture: distances are between unit vectors, similarities are cosines.
#include <string_view>

namespace vestral::diarization {

struct EmbedderCalibration {
    double clustering_threshold;  // the centroid distance below which clusters merge
    double match_similarity;      // the cosine a speaker needs to be named as a person
    double match_margin;          // by which that cosine must beat the next person's
};

EmbedderCalibration calibration_of(std::string_view embedder_architecture);

}  // namespace vestral::diarization
