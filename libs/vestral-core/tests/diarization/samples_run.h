#pragma once
// A diarization run that reads its audio from samples the test holds.
#include <algorithm>
#include <vector>

#include "diarization/diarize.h"

namespace vestral::diarization::test {

// `x` must outlive the run.
inline DiarizeRun run_over(const std::vector<float>& x, const EmbedderCalibration& calibration) {
    DiarizeRun run;
    run.audio = [&x](std::uint64_t first, std::uint64_t last) -> std::expected<std::vector<float>, std::string> {
        first = std::min<std::uint64_t>(first, x.size());
        last = std::min<std::uint64_t>(last, x.size());
        return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(first), x.begin() + static_cast<std::ptrdiff_t>(last));
    };
    run.expected_samples = x.size();
    run.calibration = calibration;
    return run;
}

}  // namespace vestral::diarization::test
