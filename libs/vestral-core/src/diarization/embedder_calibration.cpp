#include "diarization/embedder_calibration.h"

namespace vestral::diarization {

EmbedderCalibration calibration_of(std::string_view) {
    // One calibration serves both embedders this build runs (no ReDimNet2 one is published): the
    // published WeSpeaker pipeline's clustering threshold (centroids within about 0.70 of each other, a
    // cosine of about 0.75), and a person named at a cosine of 0.5 with a lead of 0.1.
    return {0.7045654963945799, 0.5, 0.1};
}

}  // namespace vestral::diarization
