#pragma once
// Speakers of a transcript matched against the Voice ID library: a speaker heard alone long enough
// is matched to the person whose signature its centroid is most similar to, when that similarity
// reaches the embedder's bar and leads the next person's by its margin. Every other speaker is
// reported unnamed with the reason: not enough continuous speech, its windows sounding like
// different persons, or no person in the library like it (saying whether the library had anyone to
// compare with). Without an embedder none can be compared.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "voice_id/store.h"

namespace vestral::diarization {

inline constexpr double kRequiredContinuousSeconds = 2.0;

struct SpeakerEvidence {
    std::string label;
    std::vector<std::vector<float>> embeddings;  // one per window it spoke alone in
    double longest_alone_seconds = 0;
};

struct MatchRules {
    double similarity = 0;  // the cosine a match needs
    double margin = 0;      // by which it must beat the second best person
};

struct UnnamedSpeaker {
    std::string label;
    std::string reason;  // "not-enough-speech", "mixed-voices", "no-match-in-library", "embedder-unavailable"
    std::optional<double> seconds;
    std::optional<double> required_continuous_seconds;
    std::optional<bool> library_empty;
};

struct Identification {
    std::vector<std::optional<voice_id::PersonSignature>> persons;  // per speaker
    std::vector<UnnamedSpeaker> unnamed;
};

// Why no speaker is named.
struct IdentifyError {
    enum class Kind : std::uint8_t {
        Canceled,           // `keep_going` said stop
        NotFinite,          // an embedding holds a NaN or an infinity: its embedder is damaged
        LibraryUnreadable,  // the library could not be read
    };
    Kind kind;
    std::string detail;  // NotFinite: the speaker's label; LibraryUnreadable: why
};

// `keep_going` is asked before each speaker and each of its windows, as a long recording against a
// large library takes long to compare. A speaker's embedding that is not finite is no voice: it
// neither matches a person nor says that none is like it, so the run fails.
std::expected<Identification, IdentifyError> identify_speakers(std::span<const SpeakerEvidence> speakers,
                                                               std::span<const voice_id::PersonSignature> library, const MatchRules& rules,
                                                               const std::function<bool()>& keep_going);

// The speakers matched against the persons of `store` signed in `space_id`, as they are when the
// names are given: a person deleted while the speakers were compared has no part in the result
// (they are compared again without that person), and one renamed meanwhile is named as now.
std::expected<Identification, IdentifyError> identify_in_library(const voice_id::VoiceIdStore& store, const std::string& space_id,
                                                                 std::span<const SpeakerEvidence> speakers, const MatchRules& rules,
                                                                 const std::function<bool()>& keep_going);

// Every speaker unnamed for want of an embedder to compare its voice with.
Identification unidentified_without_embedder(std::span<const SpeakerEvidence> speakers);

}  // namespace vestral::diarization
