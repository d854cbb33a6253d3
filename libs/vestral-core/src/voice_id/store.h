#pragma once
// The Voice ID library of one home: $VESTRAL_HOME/voice-id/voice-id.db (SQLite in WAL, folder 0700,
// file 0600), shared by every kernel on that home. Persons, their samples with their quality and
// capture context, one unit-vector signature per sample and embedding space (no audio is kept),
// and the results of writes by their Idempotency-Key (kept for a day); the keys of the writes
// under way are held in idempotency-keys.lock beside it (see KeyClaim). Every write runs in
// BEGIN IMMEDIATE on a fresh connection, checks the person's revision it was asked under, and
// raises that revision and the library's. A read writes nothing: a library not made yet reads as
// empty, also on a full disk.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "voice_id/key_claim.h"
#include "voice_id/records.h"

namespace vestral::voice_id {

// The samples one person keeps: enough for every microphone and room, and its views stay small.
inline constexpr std::size_t kMaxSamplesPerPerson = 100;
// The active persons one library keeps: a list of them all, with their samples, stays a reply.
inline constexpr std::size_t kMaxPersons = 1000;

struct StoreError {
    enum class Kind : std::uint8_t { BadRequest, NotFound, Conflict, Unprocessable, Store, NoRoom };
    Kind kind;
    std::string text;
    unsigned status() const;  // 400, 404, 409, 422, 500, 507 (the disk is full)
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

struct Signature {
    std::string space_id;  // "<architecture>:<pack sha256>"
    std::vector<float> unit_vector;
};

struct NewSample {
    std::optional<std::string> sample_label;
    CaptureContext capture;
    SampleQuality quality;
    std::vector<Signature> signatures;
};

// A write and the key it came with: `fingerprint` digests everything the request said, `route`
// names the creating route that took it. A key is kept per route: reused on another route, it is
// another request's.
struct Idempotency {
    std::string key;
    std::string fingerprint;
    std::string route;
};

struct Written {
    unsigned status = 200;  // 201 for a new person
    PersonRecord person;
    bool replay = false;  // the result of an earlier request with the same key
};

// A person as speakers are matched against it: the mean of its samples' signatures in one space,
// made a unit vector again.
struct PersonSignature {
    std::string person_id;
    std::string display_name;
    std::vector<float> unit_vector;
};

struct PersonList {
    std::vector<PersonRecord> persons;  // active ones, oldest first
    std::uint64_t revision = 0;         // the library's
};

class VoiceIdStore {
public:
    explicit VoiceIdStore(std::filesystem::path home) : dir_(std::move(home) / "voice-id") {}
    std::filesystem::path file() const { return dir_ / "voice-id.db"; }

    StoreResult<PersonList> list() const;
    // The active persons with at least one sample signed in `space_id`, oldest first.
    StoreResult<std::vector<PersonSignature>> signatures(const std::string& space_id) const;
    // The display names now of those of `person_ids` that are still active, in one read: speakers
    // are named after the persons as they are when the names are given.
    StoreResult<std::map<std::string, std::string>> active_names(std::span<const std::string> person_ids) const;
    // The refusal add_sample (create_person when `person_id` is none) would give now: checked
    // before a sample's audio is processed, and again by the write.
    StoreResult<void> check_new_sample(const std::optional<std::string>& person_id, std::optional<std::uint64_t> if_match) const;
    // Held by a request under `key`, on whichever creating route, until it has stored its result
    // or failed, seen by every kernel on the home; 409 while another request holds it.
    StoreResult<KeyClaim> claim_key(const std::string& key) const;
    // An earlier write under this key and route, as the person is now; 422 when they came with
    // another request.
    StoreResult<std::optional<Written>> replay(const Idempotency& idempotency) const;
    // A new sample is refused (422) unless it was given under the consent notice this kernel knows
    // and its signatures are unit vectors of finite numbers: nothing else is stored.
    StoreResult<Written> create_person(const std::string& display_name, const std::optional<std::string>& color, const NewSample& sample,
                                       const Idempotency& idempotency) const;
    // `if_match`: the revision the client saw; none writes whatever the revision is.
    StoreResult<Written> add_sample(const std::string& person_id, std::optional<std::uint64_t> if_match, const NewSample& sample,
                                    const Idempotency& idempotency) const;
    // `color`: none leaves it, an empty inner value clears it.
    StoreResult<PersonRecord> update_person(const std::string& person_id, std::optional<std::uint64_t> if_match,
                                            const std::optional<std::string>& display_name,
                                            const std::optional<std::optional<std::string>>& color) const;
    StoreResult<PersonRecord> rename_sample(const std::string& sample_id, std::optional<std::uint64_t> if_match, const std::string& label) const;
    StoreResult<PersonRecord> delete_sample(const std::string& sample_id, std::optional<std::uint64_t> if_match) const;
    // The library revision after the removal.
    StoreResult<std::uint64_t> delete_person(const std::string& person_id, std::optional<std::uint64_t> if_match) const;

private:
    std::filesystem::path dir_;
};

}  // namespace vestral::voice_id
