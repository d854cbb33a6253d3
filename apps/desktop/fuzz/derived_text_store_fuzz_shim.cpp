// The desktop side of the derived text store fuzz target, built with g++ and instrumented: the
// store document derived-text-tracks.v1.json (its three versions) read from the input's first
// part, cut at 0x1e, and the text rules over the second. What must hold:
//   - a refusal has a text;
//   - an accepted store saves, and reads back as it was saved;
//   - a version 3 document whose hash-derived fields (record ids, cue-set ids, cue ids,
//     reservation digests and sizes, which no fuzzer forges) are recomputed validates or is refused
//     with a text; when it validates, it saves and reads back the same;
//   - the canonical form of a UTF-8 text is canonical: it canonicalises to itself and passes the check
//     unless it is empty or too large.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/text.h"
#include "derived_text/store_file.h"
#include "derived_text/text_rules.h"
#include "derived_text/timed_reservations.h"
#include "derived_text/timed_track.h"
#include "json/record.h"

namespace {

using namespace vestral;
using namespace vestral::derived_text;

[[noreturn]] void broken() { __builtin_trap(); }

// One home per process under /dev/shm, removed at exit.
struct Home {
    std::filesystem::path path;
    Home() {
        char name[] = "/dev/shm/vestral-derived-text-fuzz-XXXXXX";
        if (::mkdtemp(name) == nullptr) broken();
        path = name;
    }
    ~Home() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string text_of(const StoreDocument& document) { return json::to_text(document, json::Style::Pretty); }

// A saved store reads back as the same document.
void check_saves(const std::filesystem::path& home, const StoreDocument& document) {
    if (auto saved = save_derived_text_store(home, document); !saved) {
        if (saved.error().empty()) broken();
        // Only the budget may refuse what validates.
        if (check_store_budget(document)) broken();
        return;
    }
    auto again = load_derived_text_store(home);
    if (!again || text_of(*again) != text_of(document)) broken();
}

template <class Cue>
void set_cue_ids(std::vector<Cue>& cues, const std::string& set_id) {
    for (std::size_t i = 0; i < cues.size(); ++i) {
        cues[i].id = cues[i].source_cue_id = fmt::format("cue-v1-{}-cue-{:04}", set_id, i + 1);
    }
}

void repair_timed(desktop::TimedTranslationContent& timed) {
    auto set_id = compute_source_cue_set_id(timed.timing_basis, timed.source_timeline_quality, timed.cues);
    if (!set_id) return;
    timed.source_cue_set_id = *set_id;
    set_cue_ids(timed.cues, *set_id);
}

void repair_reservation(desktop::TimedReservation& r) {
    auto& d = r.descriptor;
    std::vector<desktop::TimedTranslationCue> cues;
    for (const auto& cue : d.cues) cues.push_back({.start = cue.start, .end = cue.end, .source_text = cue.source_text, .timing = cue.timing,
                                                    .paragraph_break_before = cue.paragraph_break_before});
    if (auto set_id = compute_source_cue_set_id(d.timing_basis, d.source_timeline_quality, cues)) {
        d.source_cue_set_id = *set_id;
        set_cue_ids(d.cues, *set_id);
    }
    d.scope_id = r.scope_id, d.track_id = r.track_id, d.source_revision = r.source_revision;
    r.descriptor_digest = timed_descriptor_digest(d);
    if (auto bytes = estimate_timed_track_bytes(d.cues)) r.reserved_bytes = *bytes;
}

void check_repaired(const std::filesystem::path& home, StoreDocument document) {
    for (auto& v : document.records) {
        if (auto* timed = std::get_if<desktop::TimedTranslationContent>(&v.content)) repair_timed(*timed);
        if (!v.id.starts_with(v.scope_id + ":")) v.id = derived_text_record_id(v.scope_id, v.track_id, v.version);
    }
    for (auto& r : document.reservations) repair_reservation(r);
    auto valid = validate_store_document(document);
    if (!valid) {
        if (valid.error().empty()) broken();
        return;
    }
    check_saves(home, document);
}

void check_store(const std::filesystem::path& home, std::string_view bytes) {
    if (!write_file_atomically(home / kStoreFileName, bytes, kPrivateFileMode)) broken();
    auto loaded = load_derived_text_store(home);
    if (!loaded) {
        if (loaded.error().empty()) broken();
    } else {
        if (text_of(*loaded).size() > kMaxStoreBytes) broken();
        check_saves(home, *loaded);
    }
    auto read = desktop::derived_text_store_from_bytes(bytes);
    if (!read) {
        if (read.error().empty() || loaded) broken();
        return;
    }
    if (auto* current = std::get_if<StoreDocument>(&*read)) check_repaired(home, std::move(*current));
}

void check_text_rules(std::string_view text) {
    // Texts reach the rules as JSON strings, always UTF-8.
    if (!is_valid_utf8(text)) return;
    const std::string canonical = canonicalize_derived_text(text);
    if (canonicalize_derived_text(canonical) != canonical) broken();
    if (!canonical.empty() && canonical.size() <= kMaxDerivedTextBytes && !check_derived_text(canonical)) broken();
}

}  // namespace

extern "C" void vestral_derived_text_store_fuzz_one(const std::uint8_t* data, std::size_t size) {
    static const Home home;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\x1e');
    check_store(home.path, input.substr(0, cut));
    if (cut != std::string_view::npos) check_text_rules(input.substr(cut + 1));
}
