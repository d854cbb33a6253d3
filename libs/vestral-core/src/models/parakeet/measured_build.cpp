#include "models/parakeet/measured_build.h"

#include <algorithm>

namespace vestral::models::parakeet {

std::expected<MeasuredBuildBytes, std::string> measured_build_bytes(ParakeetVariant variant, const MeasuredEncoderBuild& encoder,
                                                                    std::uint64_t predictor_bytes, std::uint64_t joint_bytes,
                                                                    std::uint64_t quoted_encoder_peak) {
    const bool ctc = variant == ParakeetVariant::Ctc;
    const char* retained_label = ctc ? "parakeet-ctc measured runtime retained bytes" : "parakeet-tdt measured runtime retained bytes";
    auto kept = checked_sum2_parakeet_bytes(encoder.token_bytes, encoder.descriptor_bytes, retained_label);
    if (!kept) return std::unexpected(stage_failure_text(kept.error()));
    auto retained = checked_sum3_parakeet_bytes(*kept, predictor_bytes, joint_bytes, retained_label);
    if (!retained) return std::unexpected(stage_failure_text(retained.error()));
    auto peak = checked_sum3_parakeet_bytes(encoder.token_bytes, encoder.weight_bytes, encoder.descriptor_bytes,
                                            ctc ? "parakeet-ctc measured runtime build peak" : "parakeet-tdt measured encoder build peak");
    if (!peak) return std::unexpected(stage_failure_text(peak.error()));
    std::uint64_t quoted_peak = 0;
    if (__builtin_add_overflow(encoder.token_bytes, quoted_encoder_peak, &quoted_peak)) {
        return std::unexpected(ctc ? "parakeet-ctc measured build peak overflowed" : "parakeet-tdt measured build peak overflowed");
    }
    return MeasuredBuildBytes{std::max({*peak, *retained, quoted_peak}), *retained};
}

}  // namespace vestral::models::parakeet
