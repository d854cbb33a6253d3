#include "diarization/embedder_calibration.h"

namespace vestral::diarization {

EmbedderCalibration calibration_of(std::string_view) {
    // The published WeSpeaker pipeline's threshold (a cosine of about 0.75 between two centroids);
    // a speaker is named at a cosine of 0.5 with a lead of 0.1, as both embedders this build knows
    // put one voice's windows above that and two voices below it.
    return {0.7045654963945799, 0.5, 0.1};
}

}  // namespace vestral::diarization
