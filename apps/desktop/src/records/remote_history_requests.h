/*
 * Request records for storing or replacing remote transcripts, saving system text and running a
 * remote precise timeline. Where a transcript is sent, it travels as JSON text inside a string, so
 * it is decoded in two steps and a request can decode well while its transcript is still
 * malformed.
 */
#pragma once
// Arguments of the remote-transcript, system-text and remote precise-timeline commands.
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace vestral::desktop {

// `transcriptJson` holds a transcript body as text; the command reads it after decoding.
struct RemoteHistoryRequest {
    std::string grant_id;
    std::string model;
    // The inner quotes arrive escaped: the body {"text":"Hi"} is sent as "{\"text\":\"Hi\"}".
    std::string transcript_json;

    using T = RemoteHistoryRequest;
    static constexpr auto json_record =
        json::record("RemoteHistoryRequest", json::lenient, json::field("grantId", &T::grant_id),
                     json::field("model", &T::model), json::field("transcriptJson", &T::transcript_json));
};

struct RemoteHistoryReplaceRequest {
    std::string id;
    // The 0 only initialises the member; the key has no default in the table, so it does not stand
    // in for a missing revision.
    std::uint64_t revision = 0;
    std::string transcript_json;

    using T = RemoteHistoryReplaceRequest;
    static constexpr auto json_record =
        json::record("RemoteHistoryReplaceRequest", json::lenient, json::field("id", &T::id),
                     json::field("revision", &T::revision), json::field("transcriptJson", &T::transcript_json));
};

// `text` is the plain text itself, not JSON as in the transcript requests.
struct CreateSystemTextHistoryRequest {
    std::string request_id;
    std::string source_name;
    std::string language;
    std::string text;

    using T = CreateSystemTextHistoryRequest;
    static constexpr auto json_record =
        json::record("CreateSystemTextHistoryRequest", json::lenient, json::field("requestId", &T::request_id),
                     json::field("sourceName", &T::source_name), json::field("language", &T::language),
                     json::field("text", &T::text));
};

struct RemotePreciseTimelineOptions {
    std::string grant_id;
    std::string transcript_json;
    std::optional<std::string> language;
    // Not optional, unlike `language`: the caller has to say which server it expects.
    std::string expected_server_fingerprint;

    using T = RemotePreciseTimelineOptions;
    static constexpr auto json_record =
        json::record("RemotePreciseTimelineOptions", json::lenient, json::field("grantId", &T::grant_id),
                     json::field("transcriptJson", &T::transcript_json), json::field("language", &T::language),
                     json::field("expectedServerFingerprint", &T::expected_server_fingerprint));
};

}  // namespace vestral::desktop
