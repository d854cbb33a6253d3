/*
 * Finds a pack that can place words on audio and runs it, one candidate at a time. A caller gets a
 * candidate from first(), may give it a device with place(), hands it audio through align(), and
 * asks next() for another when this one won't do. Copies of a candidate share one Held, which owns
 * the pack or the use of it, so nothing is let go until the last copy is gone. Packs taken from
 * the store are also counted process-wide by content, since several requests may hold the same one
 * at once.
 */
#include "timeline_aligner.h"

#include <map>
#include <mutex>

#include "audio/audio_buffer.h"
#include "execution/native_execution_scope.h"
#include "media_decode.h"
#include "model_store/store_listing.h"
#include "packs/runtime_source.h"
#include "registry/request_dispatch.h"
#include "registry/request_target.h"
#include "speaker_models.h"

namespace vestral::kernel {
namespace {

// Installed packs loaded to align, by content: the last holder lets the executor drop them,
// unless the kernel serves that same content meanwhile.
std::mutex& store_holds_mutex() {
    static std::mutex m;
    return m;
}
// Holders per content key across all requests; read and changed only under store_holds_mutex().
std::map<std::string, int>& store_holds() {
    static std::map<std::string, int> holds;
    return holds;
}

std::string content_key(const registry::VerifiedPack& pack) { return ggml_runtime::runtime_source_content_id(pack.pack.source); }

}  // namespace

// Exactly one of `bound`, `store` and `forced` is set, by the function that makes the candidate.
// Aligners share it as const, so what changes while aligning is mutable.
struct TimelineAligner::Held {
    const KernelState* state = nullptr;
    mutable std::optional<BoundModel::Use> bound;  // the bound model, kept from a switch while it aligns
    std::optional<registry::VerifiedPack> store;  // or an installed pack loaded for it
    // Set for `bound` and `store`; a forced aligner is not counted and leaves it empty.
    std::string key;
    // Or a forced-aligner pack, its network built on the first window and dropped with the request.
    std::optional<InstalledSpeakerPack> forced;
    mutable std::mutex forced_mutex;
    mutable std::shared_ptr<registry::ForcedAligner> forced_runtime;

    // Not for a forced aligner: with neither `store` nor `bound` set there is nothing to
    // dereference.
    const registry::VerifiedPack& pack() const { return store ? *store : *bound->pack_or_null()->model; }

    ~Held() {
        if (!store) return;  // a forced aligner's network goes with its holder
        // A switch may have loaded this same content to bind it: the served pack is read once it
        // has ended, and none begins before the release. Left to its end rather than waited for:
        // the last holder may be a withdrawn request on a connection's thread.
        state->model->when_settled([state = state, key = std::move(key), pack = std::move(*store)] {
            // Held until the release is done, so from_store() cannot count a new holder of this
            // content between the count reaching zero and the pack being released.
            std::lock_guard lock(store_holds_mutex());
            // With two holders the first to go leaves 1 and returns; the second leaves 0, erases
            // the entry and goes on to the release.
            if (--store_holds()[key] > 0) return;
            store_holds().erase(key);
            auto served = state->model->current();
            const bool serving = served && served->model && content_key(*served->model) == key;
            if (!serving) registry::release_verified_pack(state->services, pack);
        });
    }
};

std::optional<TimelineAligner> TimelineAligner::first(const KernelState& state) {
    if (auto forced = forced_from_store(state)) return forced;
    return ctc_first(state);
}

std::optional<TimelineAligner> TimelineAligner::forced_from_store(const KernelState& state) {
    if (!state.home || !state.services) return std::nullopt;
    // Only the first pack listed is used: next() moves on to the CTC candidates, not to a second
    // forced aligner. The network is not opened here but in align_forced().
    auto installed = installed_auxiliary_packs(*state.home, registry::runs_forced_aligner);
    if (installed.empty()) return std::nullopt;
    auto held = std::make_shared<Held>();
    held->state = &state;
    held->forced = std::move(installed.front());
    return TimelineAligner(state, std::move(held), 0);
}

std::optional<TimelineAligner> TimelineAligner::ctc_first(const KernelState& state) {
    if (!state.services) return std::nullopt;
    // The use lasts only for this `if` unless it is moved into Held, so a bound model that cannot
    // align is no longer held while the store is searched.
    if (auto use = state.model->use()) {
        const BoundPack* bound = use->pack_or_null();
        if (bound != nullptr && bound->model && registry::verified_pack_aligns(state.services, *bound->model)) {
            auto held = std::make_shared<Held>();
            held->state = &state;
            // Taken before `use` is moved from, because `bound` was reached through it.
            held->key = content_key(*bound->model);
            held->bound.emplace(std::move(*use));
            return TimelineAligner(state, std::move(held), 0);
        }
    }
    return from_store(state, 0);
}

// A forced aligner is followed by the bound model or the store, a bound model by the store from
// index 0, and a store pack at index 2 by the search from index 3. The new candidate has no device
// yet: place() has to be called on it again.
std::optional<TimelineAligner> TimelineAligner::next() const {
    if (held_->forced) return ctc_first(*state_);
    return from_store(*state_, store_next_);
}

std::optional<TimelineAligner> TimelineAligner::from_store(const KernelState& state, std::size_t from) {
    if (!state.home || !state.services) return std::nullopt;
    auto listing = model_store::list_installed_packs(*state.home, model_store::ContentCheck::Digest);
    if (!listing) return std::nullopt;
    auto served = state.model->current();
    // Without a served model this is empty and equals no key, so no installed pack is skipped
    // below.
    const std::optional<std::string> served_key =
        served && served->model ? std::optional(content_key(*served->model)) : std::nullopt;
    for (std::size_t i = from; i < listing->packs.size(); ++i) {
        auto source = ggml_runtime::open_runtime_source(listing->packs[i].path);
        // A pack that cannot be opened, verified or used for aligning is passed over; it does not
        // end the search.
        if (!source) continue;
        auto verified = registry::verify_pack_header(*source);
        if (!verified || !registry::verified_pack_aligns(state.services, *verified)) continue;
        const std::string key = content_key(*verified);
        // The bound model was the first candidate already.
        if (key == served_key) continue;
        auto held = std::make_shared<Held>();
        held->state = &state;
        held->key = key;
        held->store.emplace(std::move(*verified));
        {
            std::lock_guard lock(store_holds_mutex());
            // Matched by the decrement that ~Held() hands to when_settled().
            ++store_holds()[key];
        }
        return TimelineAligner(state, std::move(held), i + 1);
    }
    return std::nullopt;
}

// `services` can be dereferenced here and in the align functions: no candidate is made without it.
// A refused target leaves an earlier placement as it was.
std::expected<void, TimelineFailure> TimelineAligner::place(const config::ExecutionTarget& target) {
    auto entry = registry::resolve_request_target(*state_->services, target);
    if (!entry) return std::unexpected(TimelineFailure{400, std::move(entry.error())});
    entry_ = std::move(*entry);
    return {};
}

std::expected<decoding::WordAlignment, TimelineFailure> TimelineAligner::align_forced(std::span<const decoding::AlignmentWord> words,
                                                                                       std::span<const float> samples,
                                                                                       std::optional<std::string_view> language) const {
    // Held for the whole call: copies of this aligner share one network, so it is built once and
    // takes one window at a time.
    std::lock_guard lock(held_->forced_mutex);
    // Its network's memory is admitted by the kernel's broker, as a request's is.
    auto scope = execution::capture_and_enter_request_scope(*state_->services);
    // Stored only once it has opened, so after a failure the next call tries again.
    if (!held_->forced_runtime) {
        auto source = ggml_runtime::open_runtime_source(held_->forced->path);
        if (!source) return std::unexpected(TimelineFailure{500, source.error().to_string()});
        auto opened = registry::open_forced_aligner(held_->forced->architecture, *source);
        if (!opened) return std::unexpected(TimelineFailure{500, std::move(opened.error())});
        held_->forced_runtime = std::move(*opened);
    }
    auto aligned = held_->forced_runtime->align(words, language, samples);
    // A refusal is the request's fault (422), anything else the kernel's (500). `too_little_audio`
    // stays false, as the refusal may have another cause.
    if (!aligned) return std::unexpected(TimelineFailure{aligned.error().request_refused ? 422u : 500u, std::move(aligned.error().message)});
    return std::move(*aligned);
}

std::expected<decoding::WordAlignment, TimelineFailure> TimelineAligner::align(std::span<const decoding::AlignmentWord> words,
                                                                                std::vector<float> samples,
                                                                                std::optional<std::string_view> language) const {
    auto aligned = held_->forced ? align_forced(words, samples, language) : align_ctc(words, std::move(samples));
    if (!aligned) return aligned;
    // Checked for both kinds of aligner, so a caller can index the answer by word; a word without
    // a place still has its entry.
    if (aligned->size() != words.size()) return std::unexpected(TimelineFailure{500, "the aligner answered without a place for every word"});
    return aligned;
}

// Runs the pack's ordinary transcription with the words given as an option, and takes the word
// alignment out of the result.
std::expected<decoding::WordAlignment, TimelineFailure> TimelineAligner::align_ctc(std::span<const decoding::AlignmentWord> words,
                                                                                    std::vector<float> samples) const {
    registry::TranscriptionOptions options;
    // Copied, since `words` only borrows the caller's list and the options are handed over.
    options.forced_alignment_words = std::vector<decoding::AlignmentWord>(words.begin(), words.end());
    audio::AudioBuffer audio{audio::AudioSamples::shared(std::move(samples)), static_cast<std::uint32_t>(kDecodeSampleRate), 1};
    // Declared out here so that the lane lasts until the function returns. Without place() there
    // is no lane and the default placement is used.
    std::optional<registry::RequestTargetLane> lane;
    if (entry_) lane.emplace(*state_->services, *entry_);
    if (held_->bound) held_->bound->runs();
    auto result = registry::transcribe_verified_pack(state_->services, held_->pack(), std::move(options), std::move(audio), {},
                                                     entry_ ? registry::execution_placement_of(*entry_) : registry::ExecutionPlacement{});
    if (!result) {
        // Only an executor's own refusal becomes a 422; every other error is a 500.
        const auto* failed = std::get_if<registry::ExecutorBindingError::ExecutorFailed>(&result.error().kind);
        // A CTC aligner refuses a request only for too little audio for its words.
        if (failed != nullptr && failed->request_refused) return std::unexpected(TimelineFailure{422, failed->reason, true});
        return std::unexpected(TimelineFailure{500, result.error().to_string()});
    }
    if (!result->word_alignment) return std::unexpected(TimelineFailure{500, "the aligner answered without a place for every word"});
    return std::move(*result->word_alignment);
}

}  // namespace vestral::kernel
