// /v1/history: the kernel's transcription history, listed and searched newest first, read by
// id, and changed under the revision the client last saw (If-Match).
#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "history/history_search.h"
#include "history/history_store.h"
#include "history_recording.h"
#include "json/record.h"
#include "router.h"
#include "url_text.h"
#include "voice_id/store.h"

namespace vestral::kernel {
namespace {

using history::HistoryStoreError;
constexpr std::string_view kHistory = "/v1/history";
// A page asked for as larger holds this many entries: the reply is built whole in memory, and a
// caller pages on by the total.
constexpr std::uint64_t kMaxListLimit = 100;

// Maps a store failure to a status: missing entry 404, stale revision 409, bad input 400. Kinds
// not listed count as the server's own failure and answer 500, a kind added later included, until
// it gets a case here.
KernelResponse store_error(const HistoryStoreError& e) {
    using K = HistoryStoreError::Kind;
    switch (e.kind) {
        case K::NotFound: return error_response(404, e.text);
        case K::RevisionConflict: return error_response(409, e.text);
        case K::InvalidId:
        case K::InvalidField:
        case K::RevisionOutOfRange:
        case K::InvalidSpeakerAssignment: return error_response(400, e.text);
        default: return error_response(500, e.text);
    }
}

// Writes the key even when there is no value, with null after it, so a client finds the same keys
// in every entry. `write` runs only for a present value and must write exactly one JSON value.
template <class T>
void optional_value(json::Writer& w, std::string_view key, const std::optional<T>& v, auto write) {
    w.key(key);
    if (v) {
        write(*v);
    } else {
        w.null();
    }
}

// Writes keys into an object the caller has opened and must close. The list rows and the detail
// reply both use it, so a key added here shows up in both.
void write_entry_fields(json::Writer& w, const history::HistoryEntry& e) {
    w.key("id");
    w.string(e.id);
    w.key("kind");
    w.string(history::history_kind_name(e.kind));
    w.key("model");
    w.string(e.model);
    w.key("created_at_unix_seconds");
    w.u64(e.created_at_unix_seconds);
    optional_value(w, "source_name", e.source_name, [&](const std::string& s) { w.string(s); });
    optional_value(w, "language", e.language, [&](const std::string& s) { w.string(s); });
    optional_value(w, "duration_seconds", e.duration_seconds, [&](float d) { w.f32(d); });
    optional_value(w, "output_format", e.output_format,
                   [&](config::ResponseFormat f) { w.string(config::response_format_name(f)); });
    optional_value(w, "diarization_active", e.diarization_active, [&](bool b) { w.boolean(b); });
    optional_value(w, "provenance", e.provenance,
                   [&](history::HistoryProvenance p) { w.string(history::history_provenance_name(p)); });
    w.key("formats");
    json::Codec<std::vector<std::string>>::write(w, e.formats);
    w.key("preview");
    w.string(e.preview);
    w.key("revision");
    w.u64(e.revision);
}

// Answers a single read as well as both kinds of change to a transcript, so a client gets the new
// revision back without reading again.
KernelResponse detail_response(const history::HistoryEntryDetail& d) {
    json::Writer w;
    w.begin_object();
    write_entry_fields(w, d.entry);
    w.key("text");
    w.string(d.text);
    w.key("response_format");
    // An entry stored without an output format reports text here, while output_format above stays
    // null.
    w.string(config::response_format_name(d.entry.output_format.value_or(config::ResponseFormat::Text)));
    w.key("segments");
    json::Codec<std::vector<config::Segment>>::write(w, d.body.segments);
    w.key("subtitle_cues");
    json::Codec<std::vector<config::Segment>>::write(w, d.body.subtitle_cues);
    optional_value(w, "timeline_quality", d.body.timeline_quality,
                   [&](history::TimelineQuality q) { json::Codec<history::TimelineQuality>::write(w, q); });
    optional_value(w, "timeline_degraded_reason", d.body.timeline_degraded_reason,
                   [&](const std::string& s) { w.string(s); });
    w.end_object();
    KernelResponse reply = json_response(200, w.take());
    // The revision goes out in quotes, as an entity tag requires, and asked_revision accepts it in
    // that form: revision 7 is sent as "7" and read back as 7.
    reply.headers.emplace_back("ETag", fmt::format("\"{}\"", d.entry.revision));
    return reply;
}

// name=value pairs of a query, '+' read as a space. A value that does not decode (a broken
// escape, a NUL) is refused rather than read as absent: an absent search matches everything.
std::expected<std::optional<std::string>, KernelResponse> query_value(std::string_view query, std::string_view name) {
    // Takes one pair per round and stops at the first whose name matches. For limit=5&offset=20
    // and the name offset, the first round cuts off limit=5 and the second finds 20. Without an
    // ampersand the rest of the query is the last pair.
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        // Names are compared as sent, without decoding. A pair with no equals sign is all name,
        // and its value is then empty rather than absent.
        if (pair.substr(0, eq) != name) continue;
        std::string raw(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        // Has to come before the percent decoding, or an escaped plus would turn into a space too:
        // a+b%2Bc becomes "a b+c".
        std::replace(raw.begin(), raw.end(), '+', ' ');
        auto decoded = percent_decode(raw);
        if (!decoded) return std::unexpected(error_response(400, fmt::format("{} is not a valid query value", name)));
        return std::move(*decoded);
    }
    return std::nullopt;
}

// Takes decimal digits only, and the whole text must be used up: 12x stops at the x, -1 and an
// empty text have no number to read, and a value past 64 bits is out of range.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// The query is checked in full before the store is touched, so a bad value costs no read. Each row
// holds the entry fields with the preview; the text, segments and cues come only with the detail
// reply.
KernelResponse list(const std::filesystem::path& dir, const KernelRequest& request) {
    history::HistoryQuery query;
    auto search = query_value(request.query, "search");
    if (!search) return std::move(search.error());
    query.search = std::move(*search);
    auto kind = query_value(request.query, "kind");
    if (!kind) return std::move(kind.error());
    if (*kind) {
        if (**kind == "file") {
            query.kind = history::HistoryKind::File;
        } else if (**kind == "live") {
            query.kind = history::HistoryKind::Live;
        } else {
            return error_response(400, "kind must be file or live");
        }
    }
    for (auto [name, field] : {std::pair{"limit", &query.limit}, std::pair{"offset", &query.offset}}) {
        auto text = query_value(request.query, name);
        if (!text) return std::move(text.error());
        if (*text) {
            auto v = parse_u64(**text);
            if (!v) return error_response(400, fmt::format("{} must be a non-negative integer", name));
            *field = *v;
        }
    }
    // Applied after the loop so that it also bounds the default: limit=500 becomes 100, limit=20
    // stays.
    query.limit = std::min(query.limit, kMaxListLimit);
    auto page = history::list_history_entries(dir, query);
    if (!page) return store_error(page.error());
    json::Writer w;
    w.begin_object();
    w.key("data");
    w.begin_array();
    for (const auto& e : page->data) {
        w.begin_object();
        write_entry_fields(w, e);
        w.end_object();
    }
    w.end_array();
    w.key("total");
    w.u64(page->total);
    w.end_object();
    return json_response(200, w.take());
}

// The revision of If-Match ("7", "\"7\"" or W/"7"), none when the header is absent.
std::expected<std::optional<std::uint64_t>, KernelResponse> asked_revision(const KernelRequest& request) {
    // Three results are possible: an error for a header that does not parse, an empty optional for
    // no header, or the number. Callers have to test both layers before using it.
    auto asked = if_match_revision(request);
    if (!asked) return std::unexpected(error_response(400, "If-Match must hold an entry revision"));
    return *asked;
}

// The revision of If-Match; the stored one when the header is absent.
std::expected<std::uint64_t, KernelResponse> expected_revision(const std::filesystem::path& dir,
                                                               const KernelRequest& request, const std::string& id) {
    auto asked = asked_revision(request);
    if (!asked) return std::unexpected(std::move(asked.error()));
    if (*asked) return **asked;
    // Without the header this extra read supplies the revision, and a missing entry is answered
    // with 404 here, before any change is tried.
    auto current = history::get_history_entry(dir, id);
    if (!current) return std::unexpected(store_error(current.error()));
    if (!*current) return std::unexpected(store_error(HistoryStoreError::not_found(id)));
    return (*current)->entry.revision;
}

// The replacement as the client sends it. It is handed on whole and not merged with the stored
// transcript: a body without timeline_quality passes none, whatever the entry had.
struct TranscriptBody {
    std::string text;
    std::vector<config::Segment> segments;
    std::vector<config::Segment> subtitle_cues;
    std::optional<history::TimelineQuality> timeline_quality;
    std::optional<std::string> timeline_degraded_reason;
    static constexpr auto json_record = json::record(
        "TranscriptBody", json::lenient, json::field("text", &TranscriptBody::text, json::defaulted()),
        json::field("segments", &TranscriptBody::segments, json::defaulted()),
        json::field("subtitle_cues", &TranscriptBody::subtitle_cues, json::defaulted()),
        json::field("timeline_quality", &TranscriptBody::timeline_quality),
        json::field("timeline_degraded_reason", &TranscriptBody::timeline_degraded_reason));
};

struct SpeakerAssignment {
    std::string speaker_label;
    std::optional<std::string> person_id;
    static constexpr auto json_record =
        json::record("SpeakerAssignment", json::lenient, json::field("speaker_label", &SpeakerAssignment::speaker_label),
                     json::field("person_id", &SpeakerAssignment::person_id));
};

struct SpeakerAssignments {
    std::vector<SpeakerAssignment> assignments;
    static constexpr auto json_record = json::record("SpeakerAssignments", json::lenient,
                                                     json::field("assignments", &SpeakerAssignments::assignments));
};

KernelResponse replace(const std::filesystem::path& dir, const std::string& id, std::uint64_t revision,
                       const history::ReplacementTranscript& transcript) {
    auto replaced = history::replace_history_entry(dir, id, revision, transcript);
    if (!replaced) return store_error(replaced.error());
    return detail_response(*replaced);
}

KernelResponse replace_transcript(const std::filesystem::path& dir, const KernelRequest& request, const std::string& id) {
    // Parsed before the revision is looked up, so a malformed body is answered 400 even when the
    // id does not exist.
    auto body = json::from_text<TranscriptBody>(request.body_bytes());
    if (!body) return error_response(400, "invalid transcript: " + body.error().to_string());
    auto revision = expected_revision(dir, request, id);
    if (!revision) return revision.error();
    return replace(dir, id, *revision,
                   {body->text, std::move(body->segments), std::move(body->subtitle_cues), body->timeline_quality,
                    body->timeline_degraded_reason});
}

// The display names of the library's active persons; none when it cannot be read.
std::vector<std::pair<std::string, std::string>> person_names(const std::filesystem::path& home) {
    std::vector<std::pair<std::string, std::string>> out;
    // An unreadable library gives an empty list; assign_speakers then still matches the ids but
    // records no names.
    auto list = voice_id::VoiceIdStore(home).list();
    if (!list) return out;
    for (const auto& p : list->persons) out.emplace_back(p.person_id, p.display_name);
    return out;
}

// The stored transcript with each labelled speaker matched to the person given (null clears). A
// speaker matched to another person takes that person's name as its recorded label (none when the
// library does not know it): exports name a speaker by that label, not by its old person's.
KernelResponse assign_speakers(const std::filesystem::path& home, const std::filesystem::path& dir, const KernelRequest& request,
                               const std::string& id) {
    auto body = json::from_text<SpeakerAssignments>(request.body_bytes());
    if (!body) return error_response(400, "invalid speaker assignments: " + body.error().to_string());
    // The entry read here is edited in memory and nothing is stored until the last step, so every
    // early return below leaves the stored transcript as it was. A missing entry is reported
    // before a bad assignment is.
    auto current = history::get_history_entry(dir, id);
    if (!current) return store_error(current.error());
    if (!*current) return store_error(HistoryStoreError::not_found(id));
    history::HistoryEntryDetail& d = **current;
    const bool names_someone = std::ranges::any_of(body->assignments, [](const SpeakerAssignment& a) { return a.person_id.has_value(); });
    // The library is opened only when some assignment names a person; a request that only clears
    // matches needs no names.
    const auto names = names_someone ? person_names(home) : std::vector<std::pair<std::string, std::string>>{};
    auto name_of = [&](const std::optional<std::string>& person) -> std::optional<std::string> {
        if (!person) return std::nullopt;
        const auto it = std::ranges::find(names, *person, &std::pair<std::string, std::string>::first);
        return it == names.end() ? std::nullopt : std::optional(it->second);
    };
    // The whole list is checked before any of it is applied, so one bad assignment refuses the
    // request.
    for (const auto& a : body->assignments) {
        if (a.speaker_label.empty()) {
            return store_error(HistoryStoreError::invalid_speaker_assignment("speaker_label must not be empty"));
        }
        // Written into every segment and cue of the speaker: only an id the library could have.
        if (a.person_id && !voice_id::is_person_id(*a.person_id)) {
            return store_error(HistoryStoreError::invalid_speaker_assignment(
                "person_id must be null or a Voice ID person id (person_ and 1 to 64 hexadecimal digits)"));
        }
    }
    // One look-up per segment, not a pass over every assignment (a body holds hundreds of
    // thousands). A speaker's assignments in turn leave it with the last one's person, unless all
    // of them name the person it already has: then its recorded name stays too.
    struct Matched {
        std::optional<std::string> person;
        // Stays true while each further assignment for the label names the same person as the one
        // before.
        bool all_alike = true;
        std::optional<std::string> name;
    };
    std::map<std::string, Matched, std::less<>> matched;
    for (const auto& a : body->assignments) {
        // The first assignment for a label only fills the slot; later ones update it. If a label
        // is given persons p, q and p in turn, it ends with p but all_alike is false, so a segment
        // already matched to p still gets its name written anew. With p and p that segment is left
        // alone.
        auto [it, added] = matched.try_emplace(a.speaker_label, Matched{a.person_id});
        if (added) continue;
        it->second.all_alike = it->second.all_alike && it->second.person == a.person_id;
        it->second.person = a.person_id;
    }
    for (auto& [label, m] : matched) m.name = name_of(m.person);
    auto apply = [&](std::vector<config::Segment>& segments) {
        for (auto& s : segments) {
            if (!s.speaker_label) continue;
            const auto it = matched.find(*s.speaker_label);
            // Left alone are speakers nobody assigned and, when all_alike holds, segments that
            // already have the person. Two empty optionals compare equal, so clearing a speaker
            // that has no match keeps its recorded label as well.
            if (it == matched.end() || (it->second.all_alike && s.speaker_person_id == it->second.person)) continue;
            s.speaker_person_id = it->second.person;
            s.speaker_snapshot_label = it->second.name;
        }
    };
    // expected_revision would not do here: it reads the entry again and might return a newer
    // revision than that of the transcript in `d`.
    auto asked = asked_revision(request);
    if (!asked) return std::move(asked.error());
    // The change is made to the revision just read, so it is written only over that revision:
    // a write landing in between is a conflict, not overwritten with the older transcript.
    if (*asked && **asked != d.entry.revision) {
        return store_error(HistoryStoreError::revision_conflict(**asked, d.entry.revision));
    }
    apply(d.body.segments);
    apply(d.body.subtitle_cues);
    return replace(dir, id, d.entry.revision,
                   {d.text, std::move(d.body.segments), std::move(d.body.subtitle_cues), d.body.timeline_quality,
                    d.body.timeline_degraded_reason});
}

KernelResponse remove(const std::filesystem::path& dir, const KernelRequest& request, const std::string& id) {
    auto revision = expected_revision(dir, request, id);
    if (!revision) return revision.error();
    auto deleted = history::delete_history_entry(dir, id, *revision);
    if (!deleted) return store_error(deleted.error());
    // The store can report no error and yet nothing deleted; that is answered as a missing entry.
    if (!*deleted) return store_error(HistoryStoreError::not_found(id));
    return json_response(200, fmt::format(R"({{"id":{},"deleted":true}})", json::to_text(id)));
}

KernelResponse get(const std::filesystem::path& dir, const std::string& id) {
    auto found = history::get_history_entry(dir, id);
    if (!found) return store_error(found.error());
    if (!*found) return store_error(HistoryStoreError::not_found(id));
    return detail_response(**found);
}

}  // namespace

// An empty result means the path is not a history route; a known path with the wrong method gets a
// reply instead.
std::optional<KernelResponse> route_history(const KernelState& state, const KernelRequest& request) {
    std::string_view path = request.path;
    if (!path.starts_with(kHistory)) return std::nullopt;
    path.remove_prefix(kHistory.size());
    // Turns away longer names that merely share the prefix, such as /v1/historyfoo.
    if (!path.empty() && path.front() != '/') return std::nullopt;
    if (!state.home) return home_unresolved_response();
    const auto dir = history_store_dir(*state.home);
    if (path.empty()) return request.method == "GET" ? list(dir, request) : method_not_allowed(request);
    path.remove_prefix(1);
    // Split before decoding, so an escaped slash (%2F) stays inside the id. For
    // /v1/history/abc/transcript the id is abc and the rest is /transcript.
    const auto slash = path.find('/');
    auto id = percent_decode(path.substr(0, slash));
    if (!id) return error_response(400, "invalid history id");
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (rest.empty()) {
        if (request.method == "GET") return get(dir, *id);
        if (request.method == "DELETE") return remove(dir, request, *id);
        return method_not_allowed(request);
    }
    if (rest == "/transcript") {
        return request.method == "POST" ? replace_transcript(dir, request, *id) : method_not_allowed(request);
    }
    if (rest == "/speaker-assignments") {
        return request.method == "PUT" ? assign_speakers(*state.home, dir, request, *id) : method_not_allowed(request);
    }
    // An unknown tail, a lone closing slash after the id included, is no history route.
    return std::nullopt;
}

}  // namespace vestral::kernel
