/*
 * Plain data records for the file commands, each with a `json_record` table that ties JSON keys to
 * C++ members, so no type here needs parsing code of its own. Local and remote transcription have
 * separate types with largely the same keys, and both nest the phrase bias template. The precise
 * timeline record takes an existing transcript as text instead of naming a model. Keys are
 * camelCase while members are snake_case: renaming a member leaves the JSON format alone, but
 * changing a key string changes what callers must send.
 */
#pragma once
// Options of the file transcription and precise timeline commands, read from `options`.
// Decoding checks kinds and widths only; the commands trim, drop and send the values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace vestral::desktop {

// One shape under two names, so that each reports its own name in errors.
template <class Name>
struct PhraseBiasOptions {
    // An empty list and blank or repeated phrases all decode, so a command cannot assume that this
    // holds usable text.
    std::vector<std::string> phrases;
    std::optional<float> boost;

    // The table is constexpr, so the name has to be a compile-time constant; that is why it comes
    // in through a type parameter.
    static constexpr auto json_record = json::record(Name::value, json::lenient, json::field("phrases", &PhraseBiasOptions::phrases),
                                                     json::field("boost", &PhraseBiasOptions::boost));
};

namespace detail {
// The tag holds no state. It makes the two instantiations distinct types, so a local bias cannot
// be assigned to the remote record by mistake.
struct LocalPhraseBiasName {
    static constexpr std::string_view value = "LocalPhraseBiasOptions";
};
struct RemotePhraseBiasName {
    static constexpr std::string_view value = "RemotePhraseBiasOptions";
};
}  // namespace detail

using LocalPhraseBiasOptions = PhraseBiasOptions<detail::LocalPhraseBiasName>;
using RemotePhraseBiasOptions = PhraseBiasOptions<detail::RemotePhraseBiasName>;

struct LocalTranscribeFileOptions {
    std::string grant_id;
    std::string model;
    std::string response_format;
    // Sixteen bits wide: 65535 fits and 70000 does not. An explicit 0 also fits and stays distinct
    // from an unset value.
    std::optional<std::uint16_t> inference_threads;
    std::optional<std::string> execution_target;
    std::optional<std::string> language;
    std::optional<bool> diarize;
    // Unset and an empty list are two different states here; test for the value before reading the
    // list.
    std::optional<std::vector<std::string>> timestamp_granularities;
    std::optional<std::string> timeline_precision;
    std::optional<LocalPhraseBiasOptions> phrase_bias;
    std::optional<std::string> transcription_id;

    using T = LocalTranscribeFileOptions;
    static constexpr auto json_record = json::record(
        "LocalTranscribeFileOptions", json::lenient, json::field("grantId", &T::grant_id), json::field("model", &T::model),
        json::field("responseFormat", &T::response_format), json::field("inferenceThreads", &T::inference_threads),
        json::field("executionTarget", &T::execution_target), json::field("language", &T::language),
        json::field("diarize", &T::diarize), json::field("timestampGranularities", &T::timestamp_granularities),
        json::field("timelinePrecision", &T::timeline_precision), json::field("phraseBias", &T::phrase_bias),
        json::field("transcriptionId", &T::transcription_id));
};

struct PreciseTimelineLocalOptions {
    std::string grant_id;
    // The transcript is JSON text inside a JSON string. Decoding this record does not look into
    // it, so malformed inner text surfaces only when that string is parsed.
    std::string transcript_json;
    std::optional<std::string> language;
    std::optional<std::string> execution_target;
    std::optional<bool> word_timestamps;

    using T = PreciseTimelineLocalOptions;
    static constexpr auto json_record =
        json::record("PreciseTimelineLocalOptions", json::lenient, json::field("grantId", &T::grant_id),
                     json::field("transcriptJson", &T::transcript_json), json::field("language", &T::language),
                     json::field("executionTarget", &T::execution_target), json::field("wordTimestamps", &T::word_timestamps));
};

// Unlike the local record, this one has no member for a thread count or an execution target, so
// neither choice can reach the remote command through it.
struct RemoteTranscribeFileOptions {
    std::string grant_id;
    std::string model;
    std::string response_format;
    std::optional<std::string> transcription_id;
    std::optional<std::string> language;
    std::optional<bool> diarize;
    std::optional<std::vector<std::string>> timestamp_granularities;
    std::optional<std::string> timeline_precision;
    std::optional<RemotePhraseBiasOptions> phrase_bias;

    using T = RemoteTranscribeFileOptions;
    static constexpr auto json_record = json::record(
        "RemoteTranscribeFileOptions", json::lenient, json::field("grantId", &T::grant_id), json::field("model", &T::model),
        json::field("responseFormat", &T::response_format), json::field("transcriptionId", &T::transcription_id),
        json::field("language", &T::language), json::field("diarize", &T::diarize),
        json::field("timestampGranularities", &T::timestamp_granularities),
        json::field("timelinePrecision", &T::timeline_precision), json::field("phraseBias", &T::phrase_bias));
};

}  // namespace vestral::desktop
