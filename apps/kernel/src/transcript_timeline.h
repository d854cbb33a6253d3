#pragma once
// How far a finished transcript's times can be trusted (its timeline quality) and, when they can,
// its subtitle cues: from the model's own times, or from a forced alignment of its words.
#include <cstddef>

#include "registry/verified_pack.h"
#include "transcript_render.h"

namespace vestral::kernel {

// Whether the pack's architecture times words reliably on its own (frame-synchronous decoding
// with native word times).
bool pack_timeline_is_reliable(const registry::VerifiedPack& pack);

// native_reliable with cues, or native_approximate without.
void stamp_native_timeline(FinishedTranscript& transcript, bool reliable);

// Whether more than a tenth of the words had to be interpolated.
bool too_many_interpolated(std::size_t interpolated, std::size_t words);

// forced_aligned with cues, unless more than a tenth of the `words` had to be interpolated:
// then native_approximate, no cues, and the reason.
void stamp_aligned_timeline(FinishedTranscript& transcript, std::size_t interpolated, std::size_t words);

}  // namespace vestral::kernel
