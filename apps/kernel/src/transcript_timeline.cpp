/*
 * Sets a transcript's timeline quality, cues and degraded reason as one group. Both stamps write
 * all three on every path, so a later stamp fully replaces what an earlier one left.
 */
#include "transcript_timeline.h"

#include <fmt/format.h>

#include "arch/builtin_inventory.h"

namespace vestral::kernel {

// A pack of another kind, or an architecture with no built-in descriptor, counts as unreliable.
bool pack_timeline_is_reliable(const registry::VerifiedPack& pack) {
    const auto* asr = std::get_if<registry::ModelIdentity::Asr>(&pack.identity.kind);
    if (asr == nullptr) return false;
    const arch::BuiltinArchitectureDescriptor* descriptor = arch::find_builtin_descriptor(asr->model_architecture);
    return descriptor != nullptr && arch::native_timeline_is_reliable(*descriptor);
}

void stamp_native_timeline(FinishedTranscript& t, bool reliable) {
    t.timeline_quality = reliable ? history::TimelineQuality::NativeReliable : history::TimelineQuality::NativeApproximate;
    t.subtitle_cues = reliable ? subtitle_cues(t.segments, t.duration_seconds) : std::vector<SubtitleCue>{};
    t.timeline_degraded_reason.reset();
}

// Multiplied out to stay in integers: 1 of 10 gives 10 > 10, which is still accepted, while 2 of
// 19 gives 20 > 19, which is too many. 0 of 0 is accepted.
bool too_many_interpolated(std::size_t interpolated, std::size_t words) { return 10 * interpolated > words; }

void stamp_aligned_timeline(FinishedTranscript& t, std::size_t interpolated, std::size_t words) {
    if (too_many_interpolated(interpolated, words)) {
        t.timeline_quality = history::TimelineQuality::NativeApproximate;
        t.subtitle_cues.clear();
        t.timeline_degraded_reason = fmt::format("{} of {} words could not be aligned", interpolated, words);
        return;
    }
    t.timeline_quality = history::TimelineQuality::ForcedAligned;
    t.subtitle_cues = subtitle_cues(t.segments, t.duration_seconds);
    t.timeline_degraded_reason.reset();
}

}  // namespace vestral::kernel
