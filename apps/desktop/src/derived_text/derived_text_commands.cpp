/*
 * Carries out the main window's commands on the stored derived texts and writes two of the replies
 * as JSON. Each command checks the window, takes the in-process lock, and works on a document
 * loaded from the home directory; changes reach the disk only through a save at the end. Reading a
 * history text takes two calls: one issues a short-lived token held in memory, the next spends it
 * for the content. A timed translation likewise needs a preflight reservation, kept in the
 * document, before the append that consumes it.
 */
#include "derived_text/derived_text_commands.h"

#include <algorithm>

#include "common/random_token.h"
#include "config/paths.h"
#include "derived_text/history_binding.h"
#include "derived_text/history_orphans.h"
#include "derived_text/reservation_sweep.h"
#include "derived_text/store_lock.h"
#include "derived_text/text_rules.h"
#include "derived_text/timed_reservations.h"

namespace vestral::derived_text {

namespace {

constexpr std::string_view kGrantPrefix = "content-grant-v1-";
// Counted on the steady clock, so a change of the system time neither lengthens nor shortens a
// grant. A grant is already expired at the exact moment its ten seconds are up.
constexpr auto kGrantLifetime = std::chrono::seconds(10);

// The content and the source id are left out, so listings carry no text. The values are given by
// position and must stay in the field order of DerivedTextMetadata.
DerivedTextMetadata metadata_of(const DerivedTextVersion& v) {
    return {v.id, v.scope_id, v.track_id, v.version, v.source_revision, v.operation, v.provider, v.profile_id, v.created_at_ms, v.completed_at_ms};
}

// Orders by track first, so b/1, a/2, a/1 becomes a/1, a/2, b/1. Paging in the history listing
// cuts its pages from this order.
void sort_by_track_then_version(std::vector<DerivedTextMetadata>& list) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.track_id != b.track_id ? a.track_id < b.track_id : a.version < b.version;
    });
}

// The store opened for one command: the in-process lock, the home and the file lock, held
// until the command ends.
struct OpenStore {
    PoisonableMutex::Guard guard;
    std::filesystem::path home;
    std::optional<ExclusiveFileLock> file_lock;
};

std::expected<std::filesystem::path, std::string> home_dir() {
    auto home = config::resolve_home_dir();
    if (!home) return refuse(config::kHomeDirUnresolved);
    return *home;
}

// Runs `work` with the store lock, the home directory and the file lock held.
template <class Work>
auto with_open_store(DerivedTextStore& store, Work work) -> decltype(work(std::declval<const std::filesystem::path&>())) {
    // The locks are locals and are released in reverse order: the file lock first, then the
    // in-process one. The result of work is complete before either goes, so a load, change and
    // save inside work form one step for other users of these locks.
    auto guard = store.store_mutex.lock();
    if (guard.poisoned()) return refuse("Derived text store failed.");
    auto home = home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    auto lock = lock_derived_text_store(*home);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return work(*home);
}

// The commands call this before they take a lock or touch the store, so a refused window has no
// effect on either.
std::expected<void, std::string> check_window(std::string_view window) {
    if (window != "main") return refuse("Derived text commands are available only to the main window.");
    return {};
}

}  // namespace

// A scope without records gives an empty list, not an error.
std::expected<std::vector<DerivedTextMetadata>, std::string> derived_text_list(std::string_view window, DerivedTextStore& store,
                                                                              const std::string& scope_id) {
    if (auto ok = check_window(window); !ok) return std::unexpected(ok.error());
    if (auto ok = check_identifier(scope_id, "scope id"); !ok) return std::unexpected(ok.error());
    return with_open_store(store, [&](const std::filesystem::path& home) -> std::expected<std::vector<DerivedTextMetadata>, std::string> {
        auto document = load_swept_store(home);
        if (!document) return std::unexpected(std::move(document.error()));
        std::vector<DerivedTextMetadata> list;
        for (const auto& v : document->records) {
            if (v.scope_id == scope_id) list.push_back(metadata_of(v));
        }
        sort_by_track_then_version(list);
        return list;
    });
}

std::expected<std::vector<DerivedTextMetadata>, std::string> derived_text_history_metadata(
    std::string_view window, DerivedTextStore& store, const desktop::HistoryDerivedTextSelection& selection) {
    if (auto ok = check_window(window); !ok) return std::unexpected(ok.error());
    if (auto ok = validate_history_selection(selection); !ok) return std::unexpected(ok.error());
    return with_open_store(store, [&](const std::filesystem::path& home) -> std::expected<std::vector<DerivedTextMetadata>, std::string> {
        auto document = load_history_bound_store(home, selection);
        if (!document) return std::unexpected(std::move(document.error()));
        // History texts share the scope name space with other records under a prefix: history id
        // h1 is stored as scope history:h1. Both this listing and the grant build the name this
        // way, so the two must change together.
        const std::string scope = "history:" + selection.history_id;
        std::vector<DerivedTextMetadata> list;
        for (const auto& v : document->records) {
            // The scope alone is not enough: records made from another source, or from another
            // revision of the same source, are dropped here.
            if (v.scope_id == scope && v.source_id == selection.source_id && v.source_revision == selection.source_revision) {
                list.push_back(metadata_of(v));
            }
        }
        sort_by_track_then_version(list);
        // Both ends are clamped to the list, so an offset past the end gives an empty page. With
        // 200 records, offset 150 and no limit, the end is min(150 + 128, 200) = 200 and the page
        // holds 50 records.
        const std::size_t offset = std::min<std::size_t>(selection.offset.value_or(0), list.size());
        const std::size_t end = std::min<std::size_t>(offset + selection.limit.value_or(128), list.size());
        return std::vector<DerivedTextMetadata>(list.begin() + offset, list.begin() + end);
    });
}

// Issues a one-use token for a single stored version. The version is looked up before the grants
// are touched, so a request for a missing one uses up no quota.
std::expected<HistoryDerivedTextGrant, std::string> derived_text_history_grant(std::string_view window, DerivedTextStore& store,
                                                                               const desktop::HistoryDerivedTextGrantRequest& request) {
    if (auto ok = check_window(window); !ok) return std::unexpected(ok.error());
    const auto& selection = request.selection;
    if (auto ok = validate_history_selection(selection); !ok) return std::unexpected(ok.error());
    if (auto ok = check_identifier(request.track_id, "track id"); !ok) return std::unexpected(ok.error());
    // Versions start at 1, so zero is refused here along with values above the largest allowed
    // integer.
    if (request.version < 1 || request.version > kMaxSafeInteger) return refuse("The derived text version is invalid.");
    return with_open_store(store, [&](const std::filesystem::path& home) -> std::expected<HistoryDerivedTextGrant, std::string> {
        auto document = load_history_bound_store(home, selection);
        if (!document) return std::unexpected(std::move(document.error()));
        const std::string scope = "history:" + selection.history_id;
        auto found = std::find_if(document->records.begin(), document->records.end(), [&](const DerivedTextVersion& v) {
            return v.scope_id == scope && v.track_id == request.track_id && v.version == request.version &&
                   v.source_id == selection.source_id && v.source_revision == selection.source_revision;
        });
        if (found == document->records.end()) return refuse("The derived text version was not found.");

        const auto now = std::chrono::steady_clock::now();
        // The grants lock is taken while the store lock is held. derived_text_get takes them in
        // the same order; the reverse order in either place could deadlock the two commands.
        auto grants = store.grants_mutex.lock();
        if (grants.poisoned()) return refuse("Derived text grants are unavailable.");
        // Expired grants must go before the counting below, or tokens nobody can use would still
        // fill the quotas.
        std::erase_if(store.grants, [now](const auto& entry) { return entry.second.expires_at <= now; });
        const auto of_window = std::count_if(store.grants.begin(), store.grants.end(), [&](const auto& e) { return e.second.window == window; });
        const auto of_scope = std::count_if(store.grants.begin(), store.grants.end(), [&](const auto& e) { return e.second.scope_id == scope; });
        // The counts are taken before the new grant is added, so the limits are 4096 grants in
        // total, 512 for a window and 128 for a scope. With 127 in a scope one more is issued;
        // with 128 it is refused.
        if (store.grants.size() > 4095 || of_window > 511 || of_scope > 127) return refuse("The derived content grant quota is exhausted.");
        auto random = random_token_hex();
        if (!random) return refuse("The derived content grant is unavailable.");
        const std::string token = std::string(kGrantPrefix) + *random;
        // The entry keeps the history revision and the full key of the record, so the later read
        // can find the same version and check the history again without trusting new values from
        // the caller.
        store.grants[token] = ContentGrant{std::string(window), selection.storage, selection.history_id, selection.history_revision,
                                           found->scope_id, found->track_id, found->source_id, found->version, found->source_revision,
                                           now + kGrantLifetime};
        return HistoryDerivedTextGrant{metadata_of(*found), token};
    });
}

// Spends a grant and returns the full version with its content. The request's token is what
// selects the record; the scope, track and version come from the stored grant.
std::expected<DerivedTextVersionReply, std::string> derived_text_get(std::string_view window, DerivedTextStore& store,
                                                                     const desktop::GetDerivedTextContentRequest& request) {
    if (auto ok = check_window(window); !ok) return std::unexpected(ok.error());
    // Checks the shape first, the prefix and then 64 lower-case hex digits, before any lock is
    // taken. A change to the prefix or to the length of the random part has to keep issued tokens
    // passing this test.
    if (!request.grant.starts_with(kGrantPrefix) || !is_lower_hex(std::string_view(request.grant).substr(kGrantPrefix.size()), 64)) {
        return refuse("The derived content grant is invalid.");
    }
    // The locks are taken step by step here, not through with_open_store, so that the grant is
    // looked up between the in-process lock and the file lock. An unknown or expired token is
    // refused without opening the store file.
    auto guard = store.store_mutex.lock();
    if (guard.poisoned()) return refuse("Derived text store failed.");
    ContentGrant grant;
    {
        // The inner block frees the grants lock before the file work starts, so the slower loading
        // does not hold it.
        auto grants = store.grants_mutex.lock();
        if (grants.poisoned()) return refuse("Derived text grants are unavailable.");
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(store.grants, [now](const auto& entry) { return entry.second.expires_at <= now; });
        auto found = store.grants.find(request.grant);
        if (found == store.grants.end()) return refuse("The derived content grant is expired or invalid.");
        // This return comes before the erase, so a request from the wrong window does not use up
        // the grant.
        if (found->second.window != window) return refuse("The derived content grant belongs to another window.");
        // The entry is moved out because the erase destroys it. Any failure after this point, such
        // as a file lock that cannot be had, means the caller needs a new grant.
        grant = std::move(found->second);
        store.grants.erase(found);  // used once, whatever happens next
    }
    auto home = home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    auto lock = lock_derived_text_store(*home);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto document = load_derived_text_store(*home);
    if (!document) return std::unexpected(std::move(document.error()));
    // The selection is rebuilt from the values saved when the grant was issued, so the checks
    // below compare the history with that moment. The last two fields are the offset and limit,
    // which play no part here.
    const desktop::HistoryDerivedTextSelection selection{grant.history_id, grant.history_revision, grant.storage, grant.source_id,
                                                         grant.source_revision, std::nullopt, std::nullopt};
    if (auto bound = check_history_source(*home, selection); !bound) return std::unexpected(std::move(bound.error()));
    // A tombstone blocks the source even while its records are still in the document, so text
    // waiting for deletion is no longer handed out.
    if (std::any_of(document->tombstones.begin(), document->tombstones.end(), [&](const auto& t) { return t.source_id == grant.source_id; })) {
        return refuse("The derived text source is pending deletion.");
    }
    auto found = std::find_if(document->records.begin(), document->records.end(), [&](const DerivedTextVersion& v) {
        return v.scope_id == grant.scope_id && v.track_id == grant.track_id && v.version == grant.version && v.source_id == grant.source_id &&
               v.source_revision == grant.source_revision;
    });
    if (found == document->records.end()) return refuse("The derived text version was not found.");
    // The same check runs again after the lookup, so a change to the history that it detects since
    // the first one still stops the reply.
    if (auto bound = check_history_source(*home, selection); !bound) return std::unexpected(std::move(bound.error()));
    return DerivedTextVersionReply{std::move(*found)};
}

// Adds one version to a track. The work is done on the loaded document, so a refusal at any step
// before the save leaves the stored file without the new record.
std::expected<DerivedTextVersionReply, std::string> derived_text_append(std::string_view window, DerivedTextStore& store,
                                                                        const desktop::AppendDerivedTextRequest& request) {
    if (auto ok = check_window(window); !ok) return std::unexpected(ok.error());
    return with_open_store(store, [&](const std::filesystem::path& home) -> std::expected<DerivedTextVersionReply, std::string> {
        auto now = derived_text_now_ms();
        if (!now) return std::unexpected(std::move(now.error()));
        auto document = load_store_for_adding(home);
        if (!document) return std::unexpected(std::move(document.error()));
        const auto& r = request;
        // A request without structured content becomes plain text content from its text field. The
        // empty id and version 1 are placeholders until the stored records have been searched.
        DerivedTextVersion v{"", r.scope_id, r.track_id, 1, r.source_id, r.source_revision, r.operation, r.provider, r.profile_id,
                             r.content.value_or(desktop::PlainTextContent{r.text}), r.created_at_ms.value_or(*now), std::nullopt};
        // A missing completion time falls back to the creation time, which itself falls back to
        // now, so a new record gets both.
        v.completed_at_ms = r.completed_at_ms.value_or(v.created_at_ms);
        // The identifier and version are checked below with the rest; check the request's own fields first.
        for (auto [value, label] : {std::pair{&r.scope_id, "scope id"}, std::pair{&r.track_id, "track id"},
                                    std::pair{&r.source_id, "source id"}, std::pair{&r.profile_id, "profile id"}}) {
            if (auto ok = check_identifier(*value, label); !ok) return std::unexpected(ok.error());
        }
        // The new version is one above the highest stored for the same scope and track, and gaps
        // are not filled: stored versions 1 and 3 give 4. A track without records keeps 1.
        for (const auto& stored : document->records) {
            if (stored.scope_id == v.scope_id && stored.track_id == v.track_id) v.version = std::max(v.version, stored.version + 1);
        }
        // The id is built from the final version, so this must stay after the loop, and the
        // validation after this.
        v.id = derived_text_record_id(v.scope_id, v.track_id, v.version);
        if (auto ok = validate_stored_version(v); !ok) return std::unexpected(ok.error());

        // A timed track consumes the reservation its preflight made for exactly these cues.
        auto consumed = document->reservations.end();
        if (!r.content && r.reservation_token) return refuse("A plain derived text append cannot consume a timed reservation.");
        if (std::holds_alternative<desktop::TimedTranslationContent>(v.content)) {
            if (!r.reservation_token) return refuse("The timed translation reservation is missing.");
            // The digest is computed anew from the content being appended. If it differs from what
            // the preflight recorded, no reservation matches and the append is refused.
            auto descriptor = timed_descriptor_from_content(r, v.content);
            if (!descriptor) return std::unexpected(std::move(descriptor.error()));
            const std::string digest = timed_descriptor_digest(*descriptor);
            consumed = std::find_if(document->reservations.begin(), document->reservations.end(), [&](const desktop::TimedReservation& res) {
                return res.token == *r.reservation_token && res.scope_id == r.scope_id && res.track_id == r.track_id &&
                       res.source_revision == r.source_revision && res.descriptor_digest == digest;
            });
            if (consumed == document->reservations.end()) return refuse("The timed translation reservation is expired or invalid.");
        }
        // A reservation takes up a place just as a record does. At 9,999 entries together the
        // append may go on; at 10,000 it is refused.
        if (document->records.size() + document->reservations.size() > 9'999) {
            return refuse("The derived text store is full. Delete older history before retrying.");
        }
        // Adds up the bytes promised to the other reservations. The consumed one is skipped
        // because its content is about to be in the document itself, and counting both would
        // charge it twice.
        std::uint64_t other = 0;
        for (auto it = document->reservations.begin(); it != document->reservations.end(); ++it) {
            if (it == consumed) continue;
            if (it->reserved_bytes > UINT64_MAX - other) return refuse("The derived text budget overflowed.");
            other += it->reserved_bytes;
        }
        // The erase comes after the loop above because it invalidates the iterators, consumed
        // among them. With a plain append consumed equals end and nothing is erased.
        if (consumed != document->reservations.end()) document->reservations.erase(consumed);
        // Appended before the budget is counted, so the document is not copied for the count.
        document->records.push_back(v);
        if (auto ok = check_store_budget(*document); !ok) return std::unexpected(ok.error());
        // The size is that of the document as pretty-printed JSON, with the new record in it and
        // the consumed reservation gone. Together with the bytes still promised to others it must
        // fit the limit, so this append cannot use up space reserved for another.
        const std::uint64_t size = json::to_text(*document, json::Style::Pretty).size();
        if (size > UINT64_MAX - other) return refuse("The derived text budget overflowed.");
        if (size + other > kMaxStoreBytes) return refuse("The derived text store is too large. Delete older history before retrying.");
        if (auto saved = save_derived_text_store(home, *document); !saved) return std::unexpected(std::move(saved.error()));
        return DerivedTextVersionReply{std::move(v)};
    });
}

std::expected<bool, std::string> derived_text_delete_version(std::string_view window, DerivedTextStore& store,
                                                             const desktop::DeleteDerivedTextVersionRequest& request) {
    if (auto ok = check_window(window); !ok) return std::unexpected(ok.error());
    if (auto ok = check_identifier(request.scope_id, "scope id"); !ok) return std::unexpected(ok.error());
    if (auto ok = check_identifier(request.track_id, "track id"); !ok) return std::unexpected(ok.error());
    if (request.version == 0) return refuse("The derived track version is invalid.");
    return with_open_store(store, [&](const std::filesystem::path& home) -> std::expected<bool, std::string> {
        auto document = load_swept_store(home);
        if (!document) return std::unexpected(std::move(document.error()));
        // The result tells whether a record was there. Deleting a version that does not exist
        // gives false, not an error, and skips the save.
        const bool removed = std::erase_if(document->records, [&](const DerivedTextVersion& v) {
                                 return v.scope_id == request.scope_id && v.track_id == request.track_id && v.version == request.version;
                             }) > 0;
        if (removed) {
            if (auto saved = save_derived_text_store(home, *document); !saved) return std::unexpected(std::move(saved.error()));
        }
        return removed;
    });
}

// Checks and reserves room for a timed translation ahead of its append.
std::expected<TimedStorePreflightResult, std::string> derived_text_timed_preflight(std::string_view window, DerivedTextStore& store,
                                                                                 const desktop::TimedStorePreflightRequest& request) {
    if (auto ok = check_window(window); !ok) return std::unexpected(ok.error());
    return with_open_store(store, [&](const std::filesystem::path& home) -> std::expected<TimedStorePreflightResult, std::string> {
        // The time is read with the locks already held, so time spent waiting for them does not
        // make it stale.
        auto now = derived_text_now_ms();
        if (!now) return std::unexpected(std::move(now.error()));
        auto document = load_store_for_adding(home);
        if (!document) return std::unexpected(std::move(document.error()));
        bool changed = false;
        auto result = preflight_timed_reservation(*document, request, *now, changed);
        // The file is written only when the call succeeded and set changed. If the save fails, its
        // error replaces the result, so the caller is not given a reservation that was not stored.
        if (result && changed) {
            if (auto saved = save_derived_text_store(home, *document); !saved) return std::unexpected(std::move(saved.error()));
        }
        return result;
    });
}

// Follows the same pattern as the preflight, but loads through the swept loader instead of the one
// for adding, since it brings in no new entry.
std::expected<TimedReservationRenewal, std::string> derived_text_timed_renew(std::string_view window, DerivedTextStore& store,
                                                                            const desktop::TimedReservationRenewRequest& request) {
    if (auto ok = check_window(window); !ok) return std::unexpected(ok.error());
    return with_open_store(store, [&](const std::filesystem::path& home) -> std::expected<TimedReservationRenewal, std::string> {
        auto now = derived_text_now_ms();
        if (!now) return std::unexpected(std::move(now.error()));
        auto document = load_swept_store(home);
        if (!document) return std::unexpected(std::move(document.error()));
        bool changed = false;
        auto result = renew_timed_reservation(*document, request, *now, changed);
        if (result && changed) {
            if (auto saved = save_derived_text_store(home, *document); !saved) return std::unexpected(std::move(saved.error()));
        }
        return result;
    });
}

// Gives up a reservation that will not be used, so that its bytes and its place no longer count
// against later appends. Releasing the same token again gives false.
std::expected<bool, std::string> derived_text_timed_release(std::string_view window, DerivedTextStore& store,
                                                            const desktop::TimedReservationReleaseRequest& request) {
    if (auto ok = check_window(window); !ok) return std::unexpected(ok.error());
    return with_open_store(store, [&](const std::filesystem::path& home) -> std::expected<bool, std::string> {
        auto now = derived_text_now_ms();
        if (!now) return std::unexpected(std::move(now.error()));
        auto document = load_swept_store(home);
        if (!document) return std::unexpected(std::move(document.error()));
        const std::string_view token = request.token;
        // A malformed token is an error, while a well-formed one that matches nothing is a normal
        // false.
        if (!is_identifier(token)) return refuse("The reservation token is invalid.");
        const bool removed = std::erase_if(document->reservations, [&](const auto& r) { return r.token == token; }) > 0;
        if (removed) {
            if (auto saved = save_derived_text_store(home, *document); !saved) return std::unexpected(std::move(saved.error()));
        }
        return removed;
    });
}

std::expected<std::uint64_t, std::string> derived_text_delete_scope(std::string_view window, DerivedTextStore& store,
                                                                    const std::string& scope_id) {
    if (auto ok = check_window(window); !ok) return std::unexpected(ok.error());
    if (auto ok = check_identifier(scope_id, "scope id"); !ok) return std::unexpected(ok.error());
    // Takes the in-process lock and finds the home, then hands over to delete_derived_text_scope.
    // Unlike the commands run through with_open_store, it does not take the file lock itself.
    auto guard = store.store_mutex.lock();
    if (guard.poisoned()) return refuse("Derived text store failed.");
    auto home = home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    return delete_derived_text_scope(*home, scope_id);
}

}  // namespace vestral::derived_text

namespace vestral::json {

namespace {

// Writes the keys into an object the caller has already opened, and leaves it open so that more
// keys can follow.
void write_metadata_keys(Writer& w, const derived_text::DerivedTextMetadata& m) {
    w.key("id"), w.string(m.id);
    w.key("scopeId"), w.string(m.scope_id);
    w.key("trackId"), w.string(m.track_id);
    w.key("version"), w.u64(m.version);
    w.key("sourceRevision"), w.u64(m.source_revision);
    w.key("operation"), w.string(m.operation);
    w.key("provider"), w.string(m.provider);
    w.key("profileId"), w.string(m.profile_id);
    w.key("createdAtMs"), w.u64(m.created_at_ms);
    // The comma joins key and value into one statement, so both depend on the test. Without a
    // completion time the key is left out instead of being written as null.
    if (m.completed_at_ms) w.key("completedAtMs"), w.u64(*m.completed_at_ms);
}

}  // namespace

// The token is written beside the metadata keys in the same object, not around a nested one.
void Codec<derived_text::HistoryDerivedTextGrant>::write(Writer& w, const derived_text::HistoryDerivedTextGrant& v) {
    w.begin_object();
    write_metadata_keys(w, v.metadata);
    w.key("grant"), w.string(v.grant);
    w.end_object();
}

// Unlike the metadata form, this includes the source id and the content.
void Codec<derived_text::DerivedTextVersionReply>::write(Writer& w, const derived_text::DerivedTextVersionReply& reply) {
    const auto& v = reply.version;
    w.begin_object();
    w.key("id"), w.string(v.id);
    w.key("scopeId"), w.string(v.scope_id);
    w.key("trackId"), w.string(v.track_id);
    w.key("version"), w.u64(v.version);
    w.key("sourceId"), w.string(v.source_id);
    w.key("sourceRevision"), w.u64(v.source_revision);
    w.key("operation"), w.string(v.operation);
    w.key("provider"), w.string(v.provider);
    w.key("profileId"), w.string(v.profile_id);
    // Plain content appears twice, as text and inside content. For any other kind, text is still
    // written but empty, so readers must use content to get the cues of a timed translation.
    const auto* plain = std::get_if<desktop::PlainTextContent>(&v.content);
    w.key("text"), w.string(plain != nullptr ? plain->text : std::string());
    w.key("content"), write_to(w, v.content);
    w.key("createdAtMs"), w.u64(v.created_at_ms);
    if (v.completed_at_ms) w.key("completedAtMs"), w.u64(*v.completed_at_ms);
    w.end_object();
}

}  // namespace vestral::json
