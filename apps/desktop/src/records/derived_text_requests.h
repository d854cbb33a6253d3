/*
 * Describes what a caller sends to preflight a timed text, keep or drop its reservation, and add,
 * read or delete stored texts. Each struct pairs its members with a json_record table of key
 * names, and that table, not the member list, decides what is read and written. A renewal carries
 * the whole preflight descriptor again, a release only the token. Keys without json::defaulted()
 * are required, so the member initialisers matter for records built in code.
 */
#pragma once
// Arguments of the derived-text commands: timed preflight, renewal and release, history grants,
// content reads, appends and deletions. All of them refuse undeclared keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "records/derived_text_content.h"
#include "records/history_records.h"

namespace vestral::desktop {

// Also the descriptor that the store keeps with a timed reservation.
struct TimedStorePreflightRequest {
    std::string scope_id;
    std::string track_id;
    std::string source_id;
    std::uint64_t source_revision = 0;
    std::string operation;
    std::string provider;
    std::string profile_id;
    std::string source_cue_set_id;
    std::string timing_basis;
    // Held as plain text and not as TimelineQuality, so decoding accepts any string here; the same
    // goes for operation and provider.
    std::string source_timeline_quality;
    std::string source_language;
    std::string target_language;
    std::vector<TimedStorePreflightCue> cues;
    // Compares every member and the cues in order, so descriptors that differ in one cue or in the
    // revision are unequal.
    bool operator==(const TimedStorePreflightRequest&) const = default;

    using T = TimedStorePreflightRequest;
    // The table has to follow the members, because a static initialiser inside the class can only
    // name members already declared. TimedReservation embeds this record, so a new required key
    // here would also make store documents with older reservations fail to decode.
    static constexpr auto json_record = json::record(
        "TimedStorePreflightRequest", json::strict, json::field("scopeId", &T::scope_id), json::field("trackId", &T::track_id),
        json::field("sourceId", &T::source_id), json::field("sourceRevision", &T::source_revision),
        json::field("operation", &T::operation), json::field("provider", &T::provider), json::field("profileId", &T::profile_id),
        json::field("sourceCueSetId", &T::source_cue_set_id), json::field("timingBasis", &T::timing_basis),
        json::field("sourceTimelineQuality", &T::source_timeline_quality),
        json::field("sourceLanguage", &T::source_language), json::field("targetLanguage", &T::target_language),
        json::field("cues", &T::cues));
};

struct TimedReservationRenewRequest {
    std::string token;
    // The full descriptor travels with the token, so it can be compared by == with the one kept in
    // TimedReservation.
    TimedStorePreflightRequest descriptor;

    using T = TimedReservationRenewRequest;
    static constexpr auto json_record = json::record("TimedReservationRenewRequest", json::strict,
                                                     json::field("token", &T::token), json::field("descriptor", &T::descriptor));
};

struct HistoryDerivedTextGrantRequest {
    HistoryDerivedTextSelection selection;
    std::string track_id;
    std::uint64_t version = 0;

    using T = HistoryDerivedTextGrantRequest;
    static constexpr auto json_record =
        json::record("HistoryDerivedTextGrantRequest", json::strict, json::field("selection", &T::selection),
                     json::field("trackId", &T::track_id), json::field("version", &T::version));
};

struct GetDerivedTextContentRequest {
    // The request names no scope, track or version, so this string alone has to lead to the
    // content.
    std::string grant;

    static constexpr auto json_record =
        json::record("GetDerivedTextContentRequest", json::strict, json::field("grant", &GetDerivedTextContentRequest::grant));
};

struct AppendDerivedTextRequest {
    std::string scope_id;
    std::string track_id;
    std::string source_id;
    std::uint64_t source_revision = 0;
    std::string operation;
    std::string provider;
    std::string profile_id;
    std::string text;
    // Both text and content may be left out, and decoding does not check that one of them is
    // present. DerivedTextVersion stores a content record, while the legacy form holds a bare
    // text.
    std::optional<DerivedTextContent> content;
    // May be absent here, while DerivedTextVersion requires createdAtMs, so an append without it
    // needs a value before it can be stored.
    std::optional<std::uint64_t> created_at_ms;
    std::optional<std::uint64_t> completed_at_ms;
    std::optional<std::string> reservation_token;

    using T = AppendDerivedTextRequest;
    static constexpr auto json_record = json::record(
        "AppendDerivedTextRequest", json::strict, json::field("scopeId", &T::scope_id), json::field("trackId", &T::track_id),
        json::field("sourceId", &T::source_id), json::field("sourceRevision", &T::source_revision),
        json::field("operation", &T::operation), json::field("provider", &T::provider), json::field("profileId", &T::profile_id),
        json::field("text", &T::text, json::defaulted()), json::field("content", &T::content, json::defaulted()),
        json::field("createdAtMs", &T::created_at_ms, json::defaulted()),
        json::field("completedAtMs", &T::completed_at_ms, json::defaulted()),
        json::field("reservationToken", &T::reservation_token, json::defaulted()));
};

struct DeleteDerivedTextVersionRequest {
    std::string scope_id;
    std::string track_id;
    // A stored text is addressed by scope, track and this number, not by the id of
    // DerivedTextVersion.
    std::uint64_t version = 0;

    using T = DeleteDerivedTextVersionRequest;
    static constexpr auto json_record =
        json::record("DeleteDerivedTextVersionRequest", json::strict, json::field("scopeId", &T::scope_id),
                     json::field("trackId", &T::track_id), json::field("version", &T::version));
};

struct TimedReservationReleaseRequest {
    std::string token;

    static constexpr auto json_record =
        json::record("TimedReservationReleaseRequest", json::strict, json::field("token", &TimedReservationReleaseRequest::token));
};

}  // namespace vestral::desktop
