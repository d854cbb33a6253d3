/*
 * Reads, checks and writes the JSON file that holds derived versions, reservations and deletion
 * tombstones. Loading accepts three formats and turns the two older ones into the current document
 * in memory; the file itself changes only at the next save. The same validation runs after every
 * load and before every save, so a document that breaks a rule is neither handed out nor written.
 * Nothing here takes the file lock, so a caller that loads, changes and saves must hold it
 * throughout.
 */
#include "derived_text/store_file.h"

#include <set>
#include <system_error>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/overloaded.h"
#include "derived_text/text_rules.h"
#include "derived_text/timed_reservations.h"
#include "derived_text/timed_track.h"
#include "json/record.h"

namespace vestral::derived_text {

namespace {

// The promise in these messages holds on both paths: loading returns before anything is written,
// and saving validates before it touches the file.
constexpr std::string_view kInvalidRecord = "The derived text store contains an invalid record; it was not overwritten.";
constexpr std::string_view kInvalidReservations = "The derived text reservation document is invalid; it was not overwritten.";
constexpr std::string_view kInvalidTombstones = "The derived text deletion tombstone document is invalid; it was not overwritten.";

// One bad reservation makes the whole document invalid. The token is the 15-character prefix plus
// 64 hex digits, 79 in all. Expiry is compared with the issue time before the two are subtracted,
// so the unsigned difference cannot wrap. The descriptor is validated before its digest and size
// are computed again, and both must match the stored values. Whether the reservation has expired
// is left to the sweep, as no clock is read here.
bool valid_reservation(const desktop::TimedReservation& r) {
    return r.reserved_bytes != 0 && r.token.size() == 79 && r.token.starts_with("reservation-v1-") &&
           is_lower_hex(std::string_view(r.token).substr(15), 64) && r.expires_at_ms > r.issued_at_ms &&
           r.expires_at_ms - r.issued_at_ms <= 600'000 && r.record_slot >= 1 && r.record_slot <= kMaxStoreEntries &&
           is_lower_hex(r.descriptor_digest, 64) && is_identifier(r.scope_id) && is_identifier(r.track_id) &&
           r.source_revision <= kMaxSafeInteger && r.descriptor.scope_id == r.scope_id && r.descriptor.track_id == r.track_id &&
           r.descriptor.source_revision == r.source_revision && validate_preflight_descriptor(r.descriptor) &&
           timed_descriptor_digest(r.descriptor) == r.descriptor_digest && estimate_timed_track_bytes(r.descriptor.cues) == r.reserved_bytes;
}

// The source id must be the one built from the history id, so "h1" goes only with "history:h1".
// Revision 0 is accepted for the daemon alone.
bool valid_tombstone(const HistoryDeletionTombstone& t) {
    return is_identifier(t.history_id) && (t.storage == "daemon" || t.storage == "desktop") && t.source_id == "history:" + t.history_id &&
           t.source_revision <= kMaxSafeInteger && (t.storage == "daemon" || t.source_revision >= 1) && t.created_at_ms >= 1 &&
           t.created_at_ms <= kMaxEpochMs;
}

std::expected<void, std::string> check_epoch_ms(std::uint64_t value, std::string_view label) {
    if (value < 1 || value > kMaxEpochMs) return std::unexpected(fmt::format("The {} is invalid.", label));
    return {};
}

// The fields are filled by position, so their order here must follow the members of
// DerivedTextVersion. Ids are carried over unchanged, texts are put into canonical form, and the
// completion time stays empty because the old records have none.
StoreDocument upgraded(std::vector<desktop::LegacyDerivedTextVersion> legacy) {
    StoreDocument document;
    document.records.reserve(legacy.size());
    for (auto& old : legacy) {
        document.records.push_back({std::move(old.id), std::move(old.scope_id), std::move(old.track_id), old.version,
                                    std::move(old.source_id), old.source_revision, std::move(old.operation), std::move(old.provider),
                                    std::move(old.profile_id), desktop::PlainTextContent{canonicalize_derived_text(old.text)},
                                    old.created_at_ms, std::nullopt});
    }
    return document;
}

}  // namespace

std::expected<void, std::string> validate_stored_version(const DerivedTextVersion& v) {
    const std::string old_form = fmt::format("{}:{}:{}", v.scope_id, v.track_id, v.version);
    // Two id forms are valid, since upgraded records keep the id they had. In the old form, scope
    // "history:h1", track "main" and version 2 give "history:h1:main:2".
    if ((v.id != old_form && v.id != derived_text_record_id(v.scope_id, v.track_id, v.version)) || v.version < 1 ||
        v.version > kMaxSafeInteger) {
        return refuse(kInvalidRecord);
    }
    for (auto [value, label] : {std::pair{&v.scope_id, "scope id"}, std::pair{&v.track_id, "track id"}, std::pair{&v.source_id, "source id"},
                                std::pair{&v.profile_id, "profile id"}}) {
        if (auto ok = check_identifier(*value, label); !ok) return ok;
    }
    if (v.operation != "polish" && v.operation != "translate") return refuse("The derived text operation is invalid.");
    static const std::set<std::string, std::less<>> kProviders = {"google_free",     "google_cloud",      "microsoft_free",
                                                                   "microsoft_azure", "openai_compatible", "apple_translation"};
    if (!kProviders.contains(v.provider)) return refuse("The derived text provider is invalid.");
    if (v.source_revision > kMaxSafeInteger) return refuse("The source revision is invalid.");
    if (auto ok = check_epoch_ms(v.created_at_ms, "createdAtMs"); !ok) return ok;
    if (v.completed_at_ms) {
        if (auto ok = check_epoch_ms(*v.completed_at_ms, "completedAtMs"); !ok) return ok;
    }
    if (auto ok = std::visit(Overloaded{[](const desktop::PlainTextContent& plain) { return check_derived_text(plain.text); },
                                        [&v](const desktop::TimedTranslationContent& timed) -> std::expected<void, std::string> {
                                            // Plain text may come from either operation, but timed
                                            // content only from a translation.
                                            if (v.operation != "translate") return refuse("Timed translation must use the translate operation.");
                                            return validate_timed_translation_content(timed);
                                        }},
                             v.content);
        !ok) {
        return ok;
    }
    // Equal times are accepted; a completion at 999 for a version created at 1'000 is refused.
    if (v.completed_at_ms && *v.completed_at_ms < v.created_at_ms) return refuse("The derived text completion time is invalid.");
    return {};
}

std::expected<void, std::string> validate_store_document(const StoreDocument& document) {
    // Older formats have to be converted before they get here, because only version 3 passes.
    if (document.version != 3 || document.records.size() > kMaxStoreEntries) {
        return refuse("The derived text store schema or size is invalid; it was not overwritten.");
    }
    if (document.reservations.size() > kMaxStoreEntries) return refuse(kInvalidReservations);
    for (const auto& r : document.reservations) {
        if (!valid_reservation(r)) return refuse(kInvalidReservations);
    }
    if (document.tombstones.size() > kMaxStoreEntries) return refuse(kInvalidTombstones);
    for (const auto& t : document.tombstones) {
        if (!valid_tombstone(t)) return refuse(kInvalidTombstones);
    }
    // This set and the ones below hold views into the document's strings, which is enough because
    // the document outlives them and is not changed here.
    std::set<std::string_view> history_ids;
    for (const auto& t : document.tombstones) {
        if (!history_ids.insert(t.history_id).second) return refuse("The derived text deletion tombstone document contains duplicate history ids.");
    }
    std::set<std::string_view> tokens;
    for (const auto& r : document.reservations) {
        if (!tokens.insert(r.token).second) return refuse("The derived text reservation document contains duplicate tokens.");
    }
    std::set<std::string_view> ids;
    // Unique ids are not enough: one version could appear twice, once under each id form. The ids
    // are checked as well because the old form can join different parts into the same text, as
    // "history:x" with "y" and "history" with "x:y" do.
    std::set<std::tuple<std::string_view, std::string_view, std::uint64_t>> keys;
    for (const auto& v : document.records) {
        if (!ids.insert(v.id).second || !keys.insert({v.scope_id, v.track_id, v.version}).second) {
            return refuse("The derived text store contains duplicate records; it was not overwritten.");
        }
        if (auto ok = validate_stored_version(v); !ok) return ok;
    }
    return {};
}

// Tells whether the document, with one more version if given, still fits both limits. Size is that
// of the pretty JSON, the same text that saving writes, so the two agree. Bytes promised to
// reservations are not added here; a reservation counts only by its own JSON.
std::expected<void, std::string> check_store_budget(const StoreDocument& document, const DerivedTextVersion* extra) {
    if (document.records.size() + (extra != nullptr ? 1 : 0) > kMaxStoreEntries) {
        return refuse("The derived text store is full. Delete older history before retrying.");
    }
    std::uint64_t bytes = 0;
    if (extra == nullptr) {
        bytes = json::to_text(document, json::Style::Pretty).size();
    } else {
        // The candidate is added to a copy, so the caller's document is unchanged whatever the
        // answer.
        StoreDocument grown = document;
        grown.records.push_back(*extra);
        bytes = json::to_text(grown, json::Style::Pretty).size();
    }
    if (bytes > kMaxStoreBytes) return refuse("The derived text store is too large. Delete older history before retrying.");
    return {};
}

std::expected<StoreDocument, std::string> load_derived_text_store(const std::filesystem::path& home) {
    const std::filesystem::path path = home / kStoreFileName;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A store that was never saved is an empty document, not an error. Other failures are
    // reported, so an unreadable file is not mistaken for an empty store.
    if (ec == std::errc::no_such_file_or_directory) return StoreDocument{};
    if (ec) return std::unexpected(IoError::from_errno(ec.value()).to_string());
    if (size > kMaxStoreBytes) return refuse("The derived text store is too large; it was not overwritten.");
    // The limit is passed again because the file may have grown since its size was taken.
    auto bytes = read_file(path, kMaxStoreBytes);
    if (!bytes) return std::unexpected(bytes.error().to_string());
    auto read = desktop::derived_text_store_from_bytes(*bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    StoreDocument document;
    // An older file can grow when it is rewritten in the current format, so its size is measured
    // in that form. A current file has already been held to the limit by its size on disk.
    bool budgeted = true;
    std::visit(Overloaded{[&](desktop::StoreDocument& current) { document = std::move(current), budgeted = false; },
                          [&](desktop::StoreDocumentV2& v2) { document.records = std::move(v2.records); },
                          [&](desktop::LegacyStoreDocument& v1) { document = upgraded(std::move(v1.records)); }},
               *read);
    if (auto ok = validate_store_document(document); !ok) return std::unexpected(std::move(ok.error()));
    if (budgeted) {
        if (auto ok = check_store_budget(document); !ok) return std::unexpected(std::move(ok.error()));
    }
    return document;
}

std::expected<void, std::string> save_derived_text_store(const std::filesystem::path& home, const StoreDocument& document) {
    if (auto ok = validate_store_document(document); !ok) return ok;
    // The folder may not exist before the first save. It is created only once the document has
    // passed validation.
    if (auto made = create_dir_all(home, kPrivateFolderMode); !made) return std::unexpected(made.error().to_string());
    const std::string bytes = json::to_text(document, json::Style::Pretty);
    if (document.records.size() > kMaxStoreEntries) return refuse("The derived text store is full. Delete older history before retrying.");
    // Loading refuses a larger file, so writing one would make every stored text unreadable from
    // then on.
    if (bytes.size() > kMaxStoreBytes) return refuse("The derived text store is too large. Delete older history before retrying.");
    if (auto written = write_file_atomically(home / kStoreFileName, bytes, kPrivateFileMode); !written) return std::unexpected(written.error().to_string());
    return {};
}

}  // namespace vestral::derived_text
