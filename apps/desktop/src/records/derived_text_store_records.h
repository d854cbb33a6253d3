/*
 * Maps the three stored shapes of the document to structs and joins them in DerivedTextStoreText,
 * whose active alternative tells the caller which one was read. Version 2 holds records, version 3
 * adds timed reservations and deletion tombstones, and the legacy form has bare texts in place of
 * content. All the shapes refuse undeclared keys, so a key added to one of them makes new
 * documents unreadable to code that does not declare it.
 */
#pragma once
// Records of the derived-text store document `derived-text-tracks.v1.json` (versions 2 and 3 and
// the legacy form) and the reader that picks the form by the document's `version`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"
#include "records/derived_text_content.h"
#include "records/derived_text_requests.h"

namespace vestral::desktop {

struct DerivedTextVersion {
    std::string id;
    std::string scope_id;
    std::string track_id;
    // Together with the scope and track this is what a delete request names. It has nothing to do
    // with the document's own version, which selects the form.
    std::uint64_t version = 0;
    std::string source_id;
    std::uint64_t source_revision = 0;
    std::string operation;
    std::string provider;
    std::string profile_id;
    DerivedTextContent content;
    std::uint64_t created_at_ms = 0;
    std::optional<std::uint64_t> completed_at_ms;  // none: not completed

    using T = DerivedTextVersion;
    // A text that is not completed is written without the completedAtMs key.
    static constexpr auto json_record = json::record(
        "DerivedTextVersion", json::strict, json::field("id", &T::id), json::field("scopeId", &T::scope_id),
        json::field("trackId", &T::track_id), json::field("version", &T::version), json::field("sourceId", &T::source_id),
        json::field("sourceRevision", &T::source_revision), json::field("operation", &T::operation),
        json::field("provider", &T::provider), json::field("profileId", &T::profile_id), json::field("content", &T::content),
        json::field("createdAtMs", &T::created_at_ms), json::field("completedAtMs", &T::completed_at_ms, json::omit_if_absent));
};

struct TimedReservation {
    std::string token;
    std::string descriptor_digest;
    std::string scope_id;
    std::string track_id;
    // Scope, track and source revision stand both here and in the descriptor, and this record does
    // not compare the copies, so code that changes one has to change the other.
    std::uint64_t source_revision = 0;
    std::uint64_t reserved_bytes = 0;
    TimedStorePreflightRequest descriptor;
    std::uint64_t record_slot = 0;
    std::uint64_t issued_at_ms = 0;
    // The reader returns reservations whatever their times are and does not look at the clock, so
    // expiry is left to the code that uses them.
    std::uint64_t expires_at_ms = 0;

    using T = TimedReservation;
    static constexpr auto json_record = json::record(
        "TimedReservation", json::strict, json::field("token", &T::token), json::field("descriptorDigest", &T::descriptor_digest),
        json::field("scopeId", &T::scope_id), json::field("trackId", &T::track_id),
        json::field("sourceRevision", &T::source_revision), json::field("reservedBytes", &T::reserved_bytes),
        json::field("descriptor", &T::descriptor), json::field("recordSlot", &T::record_slot),
        json::field("issuedAtMs", &T::issued_at_ms), json::field("expiresAtMs", &T::expires_at_ms));
};

struct HistoryDeletionTombstone {
    std::string history_id;
    std::string storage;
    std::string source_id;
    std::uint64_t source_revision = 0;
    std::uint64_t created_at_ms = 0;
    // Equality includes createdAtMs, so tombstones for the same history id made at different times
    // are unequal. A search for duplicates has to compare the identifying members alone.
    bool operator==(const HistoryDeletionTombstone&) const = default;

    using T = HistoryDeletionTombstone;
    static constexpr auto json_record = json::record(
        "HistoryDeletionTombstone", json::strict, json::field("historyId", &T::history_id), json::field("storage", &T::storage),
        json::field("sourceId", &T::source_id), json::field("sourceRevision", &T::source_revision),
        json::field("createdAtMs", &T::created_at_ms));
};

// The current document, version 3. `tombstones` is left out while empty.
struct StoreDocument {
    // The initialiser serves documents built in code. On reading, the value comes from the
    // document, and the reader picks this struct only when it is 3.
    std::uint32_t version = 3;
    std::vector<DerivedTextVersion> records;
    std::vector<TimedReservation> reservations;
    std::vector<HistoryDeletionTombstone> tombstones;

    using T = StoreDocument;
    // A version 3 document without reservations or tombstones still decodes, to empty vectors. On
    // writing, an empty reservations list keeps its key, unlike tombstones.
    static constexpr auto json_record = json::record(
        "StoreDocument", json::strict, json::field("version", &T::version), json::field("records", &T::records),
        json::field("reservations", &T::reservations, json::defaulted()),
        json::field("tombstones", &T::tombstones, json::defaulted(), json::omit_if_empty));
};

// A document marked 2 that has a reservations key is refused, not read without it. The records
// have the same type as in version 3, so the vector can be moved into a StoreDocument unchanged.
struct StoreDocumentV2 {
    std::uint32_t version = 2;
    std::vector<DerivedTextVersion> records;

    static constexpr auto json_record = json::record("StoreDocumentV2", json::strict, json::field("version", &StoreDocumentV2::version),
                                                     json::field("records", &StoreDocumentV2::records));
};

// Only read: older stores kept plain texts without content records.
struct LegacyDerivedTextVersion {
    std::string id;
    std::string scope_id;
    std::string track_id;
    std::uint64_t version = 0;
    std::string source_id;
    std::uint64_t source_revision = 0;
    std::string operation;
    std::string provider;
    std::string profile_id;
    // Stands where DerivedTextVersion has content, so turning this record into the newer one needs
    // a content value built from the text. There is no completion time to carry over either.
    std::string text;
    std::uint64_t created_at_ms = 0;

    using T = LegacyDerivedTextVersion;
    static constexpr auto json_record = json::record(
        "LegacyDerivedTextVersion", json::strict, json::field("id", &T::id), json::field("scopeId", &T::scope_id),
        json::field("trackId", &T::track_id), json::field("version", &T::version), json::field("sourceId", &T::source_id),
        json::field("sourceRevision", &T::source_revision), json::field("operation", &T::operation),
        json::field("provider", &T::provider), json::field("profileId", &T::profile_id), json::field("text", &T::text),
        json::field("createdAtMs", &T::created_at_ms));
};

// The legacy document kept the record name of its time.
struct LegacyStoreDocument {
    std::uint32_t version = 1;
    std::vector<LegacyDerivedTextVersion> records;

    static constexpr auto json_record =
        json::record("StoreDocument", json::strict, json::field("version", &LegacyStoreDocument::version),
                     json::field("records", &LegacyStoreDocument::records));
};

inline constexpr std::size_t kMaxLegacyDerivedTextRecords = 10'000;

// The document in the form its `version` selects. Errors are the store's texts; a damaged
// document is only reported, the caller leaves the file as it is.
using DerivedTextStoreText = std::variant<StoreDocumentV2, StoreDocument, LegacyStoreDocument>;
// Empty input is not a JSON document and gives the damaged text, so a caller has to handle a store
// that does not exist yet before calling.
std::expected<DerivedTextStoreText, std::string> derived_text_store_from_bytes(std::string_view bytes);

}  // namespace vestral::desktop
