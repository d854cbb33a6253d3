/*
 * Turns the byte counts measured on a finished encoder build, plus the predictor and joint bytes
 * passed in, into the retained and peak figures of a prepared runtime. The sums share one failure
 * record, so the caller gets either both figures or the text of the first sum that failed.
 */
#include "models/parakeet/measured_build.h"

#include <algorithm>

#include "common/first_failure.h"

namespace vestral::models::parakeet {

std::expected<MeasuredBuildBytes, std::string> measured_build_bytes(ParakeetVariant variant, const MeasuredEncoderBuild& encoder,
                                                                    std::uint64_t predictor_bytes, std::uint64_t joint_bytes,
                                                                    std::uint64_t quoted_encoder_peak) {
    const bool ctc = variant == ParakeetVariant::Ctc;
    const char* retained_label = ctc ? "parakeet-ctc measured runtime retained bytes" : "parakeet-tdt measured runtime retained bytes";
    FirstFailure<std::string> f;
    auto text = [](const StageFailure& failure) { return stage_failure_text(failure); };
    // The host weights stay out of this sum because they are dropped once the encoder runtime has
    // its own copy; they count only towards the peak.
    const std::uint64_t kept = f.then([&] { return checked_sum_parakeet_bytes({encoder.token_bytes, encoder.descriptor_bytes}, retained_label); }, text);
    const std::uint64_t retained = f.then([&] { return checked_sum_parakeet_bytes({kept, predictor_bytes, joint_bytes}, retained_label); }, text);
    const std::uint64_t peak = f.then(
        [&] {
            return checked_sum_parakeet_bytes({encoder.token_bytes, encoder.weight_bytes, encoder.descriptor_bytes},
                                              ctc ? "parakeet-ctc measured runtime build peak" : "parakeet-tdt measured encoder build peak");
        },
        text);
    std::uint64_t quoted_peak = 0;
    // An overflowing sum leaves a wrapped value in quoted_peak, so it must be recorded as a
    // failure before the maximum is taken.
    if (f.ok() && __builtin_add_overflow(encoder.token_bytes, quoted_encoder_peak, &quoted_peak)) {
        f.fail(ctc ? "parakeet-ctc measured build peak overflowed" : "parakeet-tdt measured build peak overflowed");
    }
    // The maximum also keeps the peak from falling below the retained bytes. Tokens 10, weights
    // 20, descriptors 5, predictor 40, joint 30 and a quoted peak of 50 give sums of 35, 85 and
    // 60, so both figures are 85.
    return f.result(MeasuredBuildBytes{std::max({peak, retained, quoted_peak}), retained});
}

}  // namespace vestral::models::parakeet
