#pragma once
// The speaker-embedder packs installed in the home's model store, found by the architecture their
// metadata names. Each is opened on first use, its runtime built then on its owner pool, and
// released once it has gone unused for the idle-unload delay of the preferences.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/engine_config.h"
#include "registry/speaker_embedder.h"

namespace vestral::kernel {

struct InstalledEmbedder {
    std::string architecture;  // "wespeaker-resnet", "redimnet2"
    std::string space_id;      // "<architecture>:<pack sha256>": signatures of one space compare
    std::filesystem::path path;
};

// The embedders this build runs among the installed packs, those of the preferred family first.
std::vector<InstalledEmbedder> installed_embedders(const std::filesystem::path& home, config::VoiceIdEmbedder preferred);

class SpeakerEmbedders {
public:
    SpeakerEmbedders() = default;
    SpeakerEmbedders(const SpeakerEmbedders&) = delete;
    ~SpeakerEmbedders();

    // The embedder of an installed pack, opened when first asked for.
    std::expected<std::shared_ptr<registry::SpeakerEmbedder>, speaker_packs::SpeakerEmbeddingError> open(const InstalledEmbedder& pack);
    // The last use of what `open` gave ended now: it is released after `idle` (at once for 0, never for none).
    void used(const InstalledEmbedder& pack, std::optional<std::chrono::seconds> idle);
    // Embedders whose runtime is built and kept.
    std::size_t loaded() const;

private:
    struct Open {
        std::shared_ptr<registry::SpeakerEmbedder> embedder;
        std::optional<std::chrono::steady_clock::time_point> release_at;
    };
    void release_idle();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Open> open_;  // by space id
    std::thread reaper_;                // started with the first delayed release
    bool stopping_ = false;
};

}  // namespace vestral::kernel
