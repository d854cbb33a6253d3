/*
 * Builds the revision for a segment whose final is already out, along with the texts to keep for
 * the next correction. Both get the same merged attribution, so a speaker given once survives
 * later updates that omit it.
 */
#include "realtime/post_final_correction.h"

#include <utility>

namespace vestral::realtime {

namespace {

// Moves out of the side it picks. A present but empty string still counts as given and hides the
// second.
std::optional<std::string> prefer(std::optional<std::string>& first, std::optional<std::string>& second) {
    return first ? std::move(first) : std::move(second);
}

}  // namespace

PostFinalCorrection build_post_final_correction(TranscriptUpdate update, RetainedCorrectionTexts retained) {
    SegmentAttribution merged{
        prefer(update.language, retained.attribution.language),
        prefer(update.speaker, retained.attribution.speaker),
        prefer(update.speaker_label, retained.attribution.speaker_label),
        prefer(update.speaker_person_id, retained.attribution.speaker_person_id),
        prefer(update.speaker_snapshot_label, retained.attribution.speaker_snapshot_label),
    };
    // Copied, because the next statement reads both ids again. If the update names `evt_9` and
    // `evt_4` is retained, the revision points at `evt_9` and `evt_4` is kept; with nothing
    // retained, `evt_9` serves as both.
    std::optional<std::string> revises = update.revises_event_id ? update.revises_event_id : retained.final_event_id;
    std::optional<std::string> final_event_id =
        retained.final_event_id ? std::move(retained.final_event_id) : std::move(update.revises_event_id);

    TranscriptRevision revision{
        std::move(update.utterance_id),
        std::move(update.segment_id),
        std::move(update.text),
        std::string(kPostFinalCorrectionReason),
        std::move(update.words),
        std::move(revises),
        merged,
        update.revision,
        update.start_ms,
        update.end_ms,
        true,
    };
    return PostFinalCorrection{std::move(revision), RetainedCorrectionTexts{std::move(final_event_id), std::move(merged)}};
}

}  // namespace vestral::realtime
