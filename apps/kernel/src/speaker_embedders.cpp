/*
 * Finds the installed speaker-embedder packs and keeps the opened ones in a map by space id.
 * `open` returns the kept embedder or builds it, and `used` releases it at once or sets a
 * deadline. A single reaper thread sleeps until the earliest deadline and releases what is due.
 * The map, the deadlines and the stop flag are shared under one mutex.
 */
#include "speaker_embedders.h"

#include <algorithm>
#include <variant>

#include "model_store/store_listing.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/runtime_source.h"

namespace vestral::kernel {
namespace {

// Reads the architecture from the pack's own metadata. A pack that cannot be opened or parsed, or
// whose entry is missing or not a string, gives none, and the listing then skips it.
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

std::string_view family_architecture(config::VoiceIdEmbedder family) {
    return family == config::VoiceIdEmbedder::Wespeaker ? "wespeaker-resnet" : "redimnet2";
}

}  // namespace

std::vector<InstalledEmbedder> installed_embedders(const std::filesystem::path& home, config::VoiceIdEmbedder preferred) {
    auto listing = model_store::list_installed_packs(home);
    std::vector<InstalledEmbedder> out;
    if (!listing) return out;
    for (const auto& pack : listing->packs) {
        auto architecture = general_architecture(pack.path);
        if (!architecture || !registry::runs_speaker_embedder(*architecture)) continue;
        out.push_back({*architecture, *architecture + ":" + pack.sha256, pack.path});
    }
    // A stable partition moves the preferred family to the front and keeps the listing's order
    // within both parts.
    std::ranges::stable_partition(out, [&](const InstalledEmbedder& e) { return e.architecture == family_architecture(preferred); });
    return out;
}

SpeakerEmbedders::~SpeakerEmbedders() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the reaper cannot test the flag, miss the wake-up and then
        // sleep for good. The lock is dropped before the join because the reaper needs it to leave
        // its wait.
        stopping_ = true;
    }
    wake_.notify_all();
    if (reaper_.joinable()) reaper_.join();
}

std::expected<std::shared_ptr<registry::SpeakerEmbedder>, speaker_packs::SpeakerEmbeddingError> SpeakerEmbedders::open(const InstalledEmbedder& pack) {
    // Held through the whole build, so two callers cannot build the same pack twice, though
    // callers for other packs wait too. A failed open stores nothing, and the next call tries
    // again.
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(pack.space_id); it != open_.end()) {
        it->second.release_at.reset();  // in use again
        return it->second.embedder;
    }
    auto source = ggml_runtime::open_runtime_source(pack.path);
    if (!source) {
        return std::unexpected(speaker_packs::SpeakerEmbeddingError{speaker_packs::SpeakerEmbeddingError::Kind::ModelUnavailable, source.error().message});
    }
    auto embedder = registry::open_speaker_embedder(pack.architecture, *source);
    if (!embedder) return std::unexpected(std::move(embedder.error()));
    open_[pack.space_id] = Open{*embedder, std::nullopt};
    return std::move(*embedder);
}

// No count of users is kept, so this must be called only once the last use has ended. With no
// `idle` the embedder stays open.
void SpeakerEmbedders::used(const InstalledEmbedder& pack, std::optional<std::chrono::seconds> idle) {
    std::unique_lock lock(mutex_);
    auto it = open_.find(pack.space_id);
    if (it == open_.end() || !idle) return;
    if (idle->count() == 0) {
        // Taken out of the map before the lock is dropped, so a concurrent `open` builds a new
        // embedder instead of getting the one being released.
        auto embedder = std::move(it->second.embedder);
        open_.erase(it);
        lock.unlock();
        embedder->release();
        return;
    }
    // A later call replaces the deadline: with 300 seconds of idle, uses ending at 0 and at 100
    // lead to a release at 400.
    it->second.release_at = std::chrono::steady_clock::now() + *idle;
    if (!reaper_.joinable()) reaper_ = std::thread([this] { release_idle(); });
    // The reaper may be sleeping without a deadline or towards a later one, so it has to look
    // again.
    wake_.notify_all();
}

std::size_t SpeakerEmbedders::loaded() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count_if(open_, [](const auto& e) { return e.second.embedder->kept_runtimes() > 0; }));
}

void SpeakerEmbedders::release_idle() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        std::optional<std::chrono::steady_clock::time_point> next;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = open_.begin(); it != open_.end();) {
            if (it->second.release_at && *it->second.release_at <= now) {
                it->second.embedder->release();
                it = open_.erase(it);
                continue;
            }
            if (it->second.release_at && (!next || *it->second.release_at < *next)) next = it->second.release_at;
            ++it;
        }
        // Both waits give up the mutex while sleeping. An early or spurious wake-up does no harm,
        // as the loop works out the deadlines afresh.
        if (next) {
            wake_.wait_until(lock, *next);
        } else {
            wake_.wait(lock);
        }
    }
}

}  // namespace vestral::kernel
