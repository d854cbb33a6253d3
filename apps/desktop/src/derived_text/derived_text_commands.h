/*
 * Declares the calls that read and change the texts kept in a DerivedTextStore, with the reply
 * types they send back as JSON. Each call takes the window's name and the shared store, and gives
 * either its reply or an error text meant for the caller. Listings answer with metadata alone,
 * while content travels in a DerivedTextVersionReply. Timed translations go through reservations,
 * which are named by token when they are released. The two codecs at the end only write, since
 * those types are replies.
 */
#pragma once
// The main window's commands over the derived-text store: listing, appending plain versions,
// single-use content grants for the versions of a history entry, and deletions.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "derived_text/history_cleanup.h"
#include "derived_text/timed_reservations.h"
#include "json/record.h"
#include "records/derived_text_requests.h"

namespace vestral::derived_text {

// A stored version without its content and its source id, so a list can be sent without carrying
// every text along. A member added here also needs a field in the record below before it appears
// in the JSON.
struct DerivedTextMetadata {
    std::string id;
    // For a text made from a history entry this is "history:" followed by the entry's id, the form
    // by which the orphan cleanup recognises it.
    std::string scope_id;
    std::string track_id;
    std::uint64_t version = 0;
    std::uint64_t source_revision = 0;
    std::string operation;
    std::string provider;
    std::string profile_id;
    std::uint64_t created_at_ms = 0;
    // Stays empty for versions taken over from the oldest store format, which are upgraded without
    // a completion time. When set, store validation requires it to be no earlier than
    // created_at_ms.
    std::optional<std::uint64_t> completed_at_ms;

    using T = DerivedTextMetadata;
    // The keys are spelled out by hand in camelCase and bound to member pointers, so renaming a
    // member leaves the JSON unchanged, while renaming a key changes what the receiver has to look
    // for.
    static constexpr auto json_record = json::record(
        "DerivedTextMetadata", json::strict, json::field("id", &T::id), json::field("scopeId", &T::scope_id),
        json::field("trackId", &T::track_id), json::field("version", &T::version), json::field("sourceRevision", &T::source_revision),
        json::field("operation", &T::operation), json::field("provider", &T::provider), json::field("profileId", &T::profile_id),
        json::field("createdAtMs", &T::created_at_ms), json::field("completedAtMs", &T::completed_at_ms, json::omit_if_absent));
};

struct HistoryDerivedTextGrant {
    DerivedTextMetadata metadata;
    // The key under which DerivedTextStore::grants holds the matching ContentGrant.
    std::string grant;
};

struct DerivedTextVersionReply {
    DerivedTextVersion version;
};

std::expected<std::vector<DerivedTextMetadata>, std::string> derived_text_list(std::string_view window, DerivedTextStore& store,
                                                                              const std::string& scope_id);
std::expected<std::vector<DerivedTextMetadata>, std::string> derived_text_history_metadata(
    std::string_view window, DerivedTextStore& store, const desktop::HistoryDerivedTextSelection& selection);
std::expected<HistoryDerivedTextGrant, std::string> derived_text_history_grant(std::string_view window, DerivedTextStore& store,
                                                                               const desktop::HistoryDerivedTextGrantRequest& request);
std::expected<DerivedTextVersionReply, std::string> derived_text_get(std::string_view window, DerivedTextStore& store,
                                                                     const desktop::GetDerivedTextContentRequest& request);
std::expected<DerivedTextVersionReply, std::string> derived_text_append(std::string_view window, DerivedTextStore& store,
                                                                        const desktop::AppendDerivedTextRequest& request);
std::expected<bool, std::string> derived_text_delete_version(std::string_view window, DerivedTextStore& store,
                                                             const desktop::DeleteDerivedTextVersionRequest& request);
std::expected<TimedStorePreflightResult, std::string> derived_text_timed_preflight(std::string_view window, DerivedTextStore& store,
                                                                                 const desktop::TimedStorePreflightRequest& request);
// A sweep drops a reservation once the clock reaches its expiry time, so one that is still needed
// has to be renewed before then.
std::expected<TimedReservationRenewal, std::string> derived_text_timed_renew(std::string_view window, DerivedTextStore& store,
                                                                            const desktop::TimedReservationRenewRequest& request);
// True when a reservation with the token was dropped; an unknown or expired token is no error.
std::expected<bool, std::string> derived_text_timed_release(std::string_view window, DerivedTextStore& store,
                                                            const desktop::TimedReservationReleaseRequest& request);
std::expected<std::uint64_t, std::string> derived_text_delete_scope(std::string_view window, DerivedTextStore& store,
                                                                    const std::string& scope_id);

}  // namespace vestral::derived_text

// The metadata's keys, then the token.
template <>
struct vestral::json::Codec<vestral::derived_text::HistoryDerivedTextGrant> {
    // This specialisation has to be declared before any code that writes the type, so a source
    // file that serialises the reply must include this header.
    static void write(Writer& w, const derived_text::HistoryDerivedTextGrant& v);
};
// The stored version with its plain text (empty for a timed translation) before the content.
template <>
struct vestral::json::Codec<vestral::derived_text::DerivedTextVersionReply> {
    static void write(Writer& w, const derived_text::DerivedTextVersionReply& v);
};
