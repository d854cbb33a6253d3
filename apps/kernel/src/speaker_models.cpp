/*
 * Lists the installed speaker packs and shares the opened embedders and segmenters between their
 * users. The first caller for a pack loads it outside the lock, while later callers for the same
 * pack and type wait for that one load. Each successful open begins a use in `idle_`, which the
 * caller ends through `used`; `idle_` is given a callback that takes the model out of the map and
 * then releases it. `open_` and `loading_` are worked on under the mutex that `idle_` owns.
 */
#include "speaker_models.h"

#include <algorithm>
#include <variant>

#include "model_store/store_listing.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/runtime_source.h"

namespace vestral::kernel {
namespace {

// Gives none for a pack that cannot be read or parsed, or that has no string under this key; the
// listing leaves such packs out.
std::optional<std::string> general_architecture(const std::filesystem::path& path) {
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) return std::nullopt;
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::nullopt;
    auto it = metadata->values.find("general.architecture");
    if (it == metadata->values.end()) return std::nullopt;
    const auto* text = std::get_if<std::string>(&it->second.v);
    return text ? std::optional(*text) : std::nullopt;
}

// The installed packs of the architectures `runs` accepts, those of `preferred` first.
std::vector<InstalledSpeakerPack> installed(const std::filesystem::path& home, bool (*runs)(std::string_view), std::string_view preferred) {
    std::vector<InstalledSpeakerPack> out = installed_auxiliary_packs(home, runs);
    std::ranges::stable_partition(out, [&](const InstalledSpeakerPack& p) { return p.architecture == preferred; });
    return out;
}

}  // namespace

std::string damaged_embedder_text(const InstalledSpeakerPack& pack, std::string_view what) {
    return "the speaker-embedding pack " + pack.architecture + " may be damaged: " + std::string(what) + "; install the pack again";
}

// A store that cannot be listed gives an empty result, just as a store without matching packs
// does. The order is the listing's.
std::vector<InstalledSpeakerPack> installed_auxiliary_packs(const std::filesystem::path& home, bool (*runs)(std::string_view)) {
    auto listing = model_store::list_installed_packs(home, model_store::ContentCheck::Digest);
    std::vector<InstalledSpeakerPack> out;
    if (!listing) return out;
    for (const auto& pack : listing->packs) {
        auto architecture = general_architecture(pack.path);
        if (!architecture || !runs(*architecture)) continue;
        out.push_back({*architecture, *architecture + ":" + pack.sha256, pack.path});
    }
    return out;
}

std::vector<InstalledSpeakerPack> installed_embedders(const std::filesystem::path& home, config::VoiceIdEmbedder preferred) {
    return installed(home, registry::runs_speaker_embedder, preferred == config::VoiceIdEmbedder::Wespeaker ? "wespeaker-resnet" : "redimnet2");
}

std::vector<InstalledSpeakerPack> installed_segmenters(const std::filesystem::path& home, config::VoiceIdSegmenter preferred) {
    // "auto" prefers the enhanced segmenter; segmentation 3.0 is the standard one.
    return installed(home, registry::runs_speaker_segmenter,
                     preferred == config::VoiceIdSegmenter::Auto ? "diarizen-wavlm-conformer-segmentation" : "pyannote-segmentation");
}

// Takes one of three ways: returns the model already open, waits for a load under way, or loads it
// itself. `unavailable` is the error returned when the pack's source cannot be opened; its text is
// filled in then.
template <class Model, class Error, class Opener>
std::expected<std::shared_ptr<Model>, Error> SpeakerModels::open(const InstalledSpeakerPack& pack, Opener&& opener, Error unavailable) {
    using Result = std::expected<std::shared_ptr<Model>, Error>;
    std::unique_lock lock(idle_.mutex());
    if (auto it = open_.find(pack.id); it != open_.end()) {
        // The map holds models of different types, so the cast checks that the entry is of the
        // type asked for. The use begins under the same lock as the lookup.
        if (auto model = std::dynamic_pointer_cast<Model>(it->second)) {
            idle_.begin(pack.id);
            return model;
        }
    }
    // The type is part of the key, so a waiter finds only loads of its own `Model`. The static
    // cast of the untyped result below depends on that.
    const auto key = std::pair(pack.id, std::type_index(typeid(Model)));
    if (auto it = loading_.find(key); it != loading_.end()) {
        // This copy keeps the load alive after the loader has removed it from `loading_`.
        auto load = it->second;
        // Counted under the lock, so the loader can begin a use on this waiter's behalf.
        ++load->waiters;
        lock.unlock();
        load->done.get();  // rethrows what the loader threw
        return *std::static_pointer_cast<Result>(load->result);
    }
    auto load = std::make_shared<Load>();
    std::promise<void> done;
    load->done = done.get_future().share();
    // Entered before the lock is dropped, so a second caller finds this load instead of starting
    // another.
    loading_[key] = load;
    lock.unlock();

    // The pack read and the runtime build take long: no other use, release or reader waits for them.
    std::shared_ptr<Result> result;
    try {
        result = std::make_shared<Result>([&]() -> Result {
            auto source = ggml_runtime::open_runtime_source(pack.path);
            if (!source) {
                unavailable.text = source.error().message;
                return std::unexpected(std::move(unavailable));
            }
            auto model = opener(pack.architecture, *source);
            if (!model) return std::unexpected(std::move(model.error()));
            return std::move(*model);
        }());
    } catch (...) {
        // A build that throws is no load under way: the next opener tries again, and the waiters
        // get the same exception rather than wait for ever.
        lock.lock();
        loading_.erase(key);
        lock.unlock();
        done.set_exception(std::current_exception());
        throw;
    }

    lock.lock();
    // Removing the entry and reading `waiters` happen under one hold of the lock, so no caller can
    // join after the count is taken. A failed load leaves nothing in `open_`, and the next caller
    // loads again.
    loading_.erase(key);
    if (*result) {
        open_[pack.id] = **result;
        // Begins one use for each waiter and one for the loader: with 2 waiters, `i` runs over 0,
        // 1 and 2. All begin before a waiter wakes, so a caller that finishes quickly does not end
        // the last use while others are still to start.
        for (std::size_t i = 0; i <= load->waiters; ++i) idle_.begin(pack.id);
    }
    // Must be stored before `set_value`: waiters read it without the lock as soon as the future is
    // ready.
    load->result = result;
    lock.unlock();
    done.set_value();
    return *result;
}

std::expected<std::shared_ptr<registry::SpeakerEmbedder>, speaker_packs::SpeakerEmbeddingError> SpeakerModels::embedder(const InstalledSpeakerPack& pack) {
    return open<registry::SpeakerEmbedder>(pack, open_embedder_,
                                           speaker_packs::SpeakerEmbeddingError{speaker_packs::SpeakerEmbeddingError::Kind::ModelUnavailable, {}});
}

std::expected<std::shared_ptr<registry::SpeakerSegmenter>, registry::SpeakerSegmenterError> SpeakerModels::segmenter(const InstalledSpeakerPack& pack) {
    return open<registry::SpeakerSegmenter>(pack, registry::open_speaker_segmenter,
                                            registry::SpeakerSegmenterError{registry::SpeakerSegmenterError::Kind::ModelUnavailable, {}});
}

// Ends one use, so it is to be called once for each successful open. A pack that is not open is
// ignored.
void SpeakerModels::used(const InstalledSpeakerPack& pack, std::optional<std::chrono::seconds> idle) {
    std::lock_guard lock(idle_.mutex());
    if (!open_.contains(pack.id)) return;
    // The id is copied because `pack` is only a reference and the callback may run after this
    // call. The callback takes no lock itself, although it changes `open_`.
    idle_.end(pack.id, idle, [this, id = pack.id]() -> std::function<void()> {
        auto it = open_.find(id);
        if (it == open_.end()) return nullptr;
        // Out of reach of a new use before it is let go.
        auto runtime = std::move(it->second);
        open_.erase(it);
        // The release is returned as a separate step, so it can run apart from the map change. The
        // closure owns the model until then.
        return [runtime = std::move(runtime)] { runtime->release(); };
    });
}

std::size_t SpeakerModels::loaded() const {
    std::lock_guard lock(idle_.mutex());
    // Counts models that still keep a built runtime, which can be fewer than the entries in the
    // map.
    return static_cast<std::size_t>(std::ranges::count_if(open_, [](const auto& e) { return e.second->kept_runtimes() > 0; }));
}

}  // namespace vestral::kernel
