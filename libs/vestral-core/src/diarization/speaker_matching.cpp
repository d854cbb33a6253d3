/*
 * Compares each speaker's averaged embedding with the library's signatures and either names a
 * person or records why not. `identify_speakers` works on a fixed list of signatures;
 * `identify_in_library` wraps it, checking afterwards that the persons compared are still active
 * and repeating the comparison if some are not. `persons` has one entry per speaker in input
 * order, and a speaker whose entry is empty has an entry in `unnamed`.
 */
#include "diarization/speaker_matching.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "diarization/clustering.h"

namespace vestral::diarization {
namespace {

// A vector of zeros has no direction and gives 0 instead of a division by zero.
double cosine(std::span<const float> a, std::span<const float> b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// Starting at -1, the second place stays there when only one person is comparable, so a lone
// person at 0.6 leads by 1.6 and the similarity bar alone decides in practice.
struct Ranked {
    std::optional<std::size_t> best;
    double best_similarity = -1, second_similarity = -1;
};

Ranked rank(std::span<const float> v, std::span<const voice_id::PersonSignature> library) {
    Ranked r;
    for (std::size_t p = 0; p < library.size(); ++p) {
        if (library[p].unit_vector.size() != v.size()) continue;  // of another embedder than the speaker's
        const double s = cosine(v, library[p].unit_vector);
        if (s > r.best_similarity) {
            // The old best must move down before it is overwritten. Two persons both at 0.8 end
            // with best and second at 0.8, a lead of 0.
            r.second_similarity = r.best_similarity;
            r.best_similarity = s;
            r.best = p;
        } else if (s > r.second_similarity) {
            r.second_similarity = s;
        }
    }
    return r;
}

double tenths(double seconds) { return std::round(seconds * 10) / 10; }

std::unexpected<IdentifyError> canceled() { return std::unexpected(IdentifyError{IdentifyError::Kind::Canceled, {}}); }

}  // namespace

std::expected<Identification, IdentifyError> identify_speakers(std::span<const SpeakerEvidence> speakers,
                                                               std::span<const voice_id::PersonSignature> library, const MatchRules& rules,
                                                               const std::function<bool()>& keep_going) {
    Identification out;
    for (const SpeakerEvidence& s : speakers) {
        if (!keep_going()) return canceled();
        const auto finite = [](const std::vector<float>& e) { return std::ranges::all_of(e, [](float x) { return std::isfinite(x); }); };
        // Checked before the speech length, so a damaged embedding fails the run even for a
        // speaker too brief to be matched.
        if (!std::ranges::all_of(s.embeddings, finite)) return std::unexpected(IdentifyError{IdentifyError::Kind::NotFinite, s.label});
        // An empty entry for every speaker, filled only on a match, keeps `persons` aligned with
        // `speakers`.
        out.persons.emplace_back();
        // The unrounded length is compared; `tenths` serves only the reported value.
        if (s.longest_alone_seconds < kRequiredContinuousSeconds || s.embeddings.empty()) {
            out.unnamed.push_back({s.label, "not-enough-speech", tenths(s.longest_alone_seconds), kRequiredContinuousSeconds, std::nullopt});
            continue;
        }
        std::vector<float> sum(s.embeddings.front().size(), 0.0f);
        for (const auto& e : s.embeddings) {
            // Scaling each embedding to unit length first gives every window the same weight in
            // the sum, whatever its magnitude.
            const std::vector<float> u = unit_vector(e);
            for (std::size_t i = 0; i < sum.size() && i < u.size(); ++i) sum[i] += u[i];
        }
        const Ranked centroid = rank(unit_vector(sum), library);
        // With a bar of 0.5 and a margin of 0.1, 0.62 against 0.55 is refused: it clears the bar
        // but leads by only 0.07.
        if (centroid.best && centroid.best_similarity >= rules.similarity && centroid.best_similarity - centroid.second_similarity >= rules.margin) {
            out.persons.back() = library[*centroid.best];
            continue;
        }
        // The distinct persons that single windows reach, by the bar alone without the margin. Two
        // or more mean mixed voices; exactly one still counts as no match, since the centroid has
        // already failed.
        std::set<std::size_t> heard;
        for (const auto& e : s.embeddings) {
            if (!keep_going()) return canceled();
            const Ranked window = rank(e, library);
            if (window.best && window.best_similarity >= rules.similarity) heard.insert(*window.best);
        }
        if (heard.size() > 1) {
            out.unnamed.push_back({s.label, "mixed-voices", std::nullopt, std::nullopt, std::nullopt});
        } else {
            // The flag tells an empty library from one without a match; a library whose signatures
            // all have another length counts as not empty.
            out.unnamed.push_back({s.label, "no-match-in-library", std::nullopt, std::nullopt, library.empty()});
        }
    }
    return out;
}

std::expected<Identification, IdentifyError> identify_in_library(const voice_id::VoiceIdStore& store, const std::string& space_id,
                                                                 std::span<const SpeakerEvidence> speakers, const MatchRules& rules,
                                                                 const std::function<bool()>& keep_going) {
    const auto unreadable = [](const voice_id::StoreError& e) { return std::unexpected(IdentifyError{IdentifyError::Kind::LibraryUnreadable, e.text}); };
    auto library = store.signatures(space_id);
    if (!library) return unreadable(library.error());
    // Each pass that is not the last takes a person out: there are no more passes than persons.
    for (;;) {
        auto id = identify_speakers(speakers, *library, rules, keep_going);
        if (!id) return id;
        // Every person compared, not only those named: one deleted meanwhile may have kept a
        // speaker from a lead, or said that the library was not empty.
        std::vector<std::string> compared;
        compared.reserve(library->size());
        for (const auto& p : *library) compared.push_back(p.person_id);
        auto now = store.active_names(compared);
        if (!now) return unreadable(now.error());
        // Say A scores 0.80 and B 0.78 with a margin of 0.05: nobody is named. If B is gone by
        // now, the next pass compares without B and can name A.
        const auto gone = std::erase_if(*library, [&](const voice_id::PersonSignature& p) { return !now->contains(p.person_id); });
        if (gone > 0) continue;
        for (auto& person : id->persons) {
            // `at` cannot fail here: nobody was erased, so every person in the library has a
            // current name.
            if (person) person->display_name = now->at(person->person_id);
        }
        return id;
    }
}

Identification unidentified_without_embedder(std::span<const SpeakerEvidence> speakers) {
    Identification out;
    for (const SpeakerEvidence& s : speakers) {
        out.persons.emplace_back();
        out.unnamed.push_back({s.label, "embedder-unavailable", std::nullopt, std::nullopt, std::nullopt});
    }
    return out;
}

}  // namespace vestral::diarization
