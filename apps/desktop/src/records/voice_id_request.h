/*
 * Describes the JSON argument from which a voice sample is taken out of source audio. The
 * intervals select spans within the file that the grant id stands for, and the remaining members
 * carry labels, consent and optional details to the command.
 */
#pragma once
// The argument of `voice_id_from_source_audio`: a speaker's voice marked in a granted file.
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "records/source_audio_interval.h"

namespace vestral::desktop {

// `route` is a plain string ("new" or "add"); the command judges it and the intervals.
struct SourceAudioVoiceIdRequest {
    std::string grant_id;
    // Kept as decoded: an empty, unsorted or overlapping list is still representable here.
    std::vector<SourceAudioInterval> intervals;
    std::string sample_label;
    std::string consent_notice_version;
    std::string idempotency_key;
    // From here to `environment_hint` the members are optional, which keeps an unset value apart
    // from an empty string.
    std::optional<std::string> revision;
    std::optional<std::string> person_id;
    std::optional<std::string> display_name;
    std::optional<std::string> color_preference;
    std::optional<std::string> device_class;
    std::optional<std::string> input_route;
    std::optional<std::string> environment_hint;
    std::string route;

    using T = SourceAudioVoiceIdRequest;
    // Wire keys are camelCase while members are snake_case, so `person_id` is read from
    // "personId".
    static constexpr auto json_record = json::record(
        "SourceAudioVoiceIdRequest", json::lenient, json::field("grantId", &T::grant_id), json::field("intervals", &T::intervals),
        json::field("sampleLabel", &T::sample_label), json::field("consentNoticeVersion", &T::consent_notice_version),
        json::field("idempotencyKey", &T::idempotency_key), json::field("revision", &T::revision),
        json::field("personId", &T::person_id), json::field("displayName", &T::display_name),
        json::field("colorPreference", &T::color_preference), json::field("deviceClass", &T::device_class),
        json::field("inputRoute", &T::input_route), json::field("environmentHint", &T::environment_hint),
        json::field("route", &T::route));
};

}  // namespace vestral::desktop
