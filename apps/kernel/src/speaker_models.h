#pragma once
// The speaker-network packs installed in the home's model store (embedders and segmenters), found by
// the architecture their metadata names. Each is opened on first use, what it builds kept on its
// owner, and released once it has gone unused for the idle-unload delay of the preferences.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "config/engine_config.h"
#include "idle_releases.h"
#include "registry/speaker_embedder.h"
#include "registry/speaker_segmenter.h"

namespace vestral::kernel {

// What a refusal names when no speaker embedder is installed.
inline constexpr std::string_view kEmbedderPacksToInstall = "redimnet2-b6-cn or a wespeaker-resnet pack";
// The catalog's standard packs of each kind, which an approved request for speakers installs.
inline constexpr std::string_view kStandardSegmenterPack = "pyannote-segmentation-3.0";
inline constexpr std::string_view kStandardEmbedderPack = "redimnet2-b6-cn";

struct InstalledSpeakerPack {
    std::string architecture;  // "wespeaker-resnet", "redimnet2", "pyannote-segmentation"
    std::string id;            // "<architecture>:<pack sha256>": an embedder's signatures of one id compare
    std::filesystem::path path;
};

// The refusal of an embedding `pack` gave that no voice has (`what` says how it is wrong): the
// pack is likely damaged, and the user is told to install it again.
std::string damaged_embedder_text(const InstalledSpeakerPack& pack, std::string_view what);

// The installed packs whose architecture `runs` accepts, in the store's order.
std::vector<InstalledSpeakerPack> installed_auxiliary_packs(const std::filesystem::path& home, bool (*runs)(std::string_view));
// The embedders this build runs among the installed packs, those of the preferred family first.
std::vector<InstalledSpeakerPack> installed_embedders(const std::filesystem::path& home, config::VoiceIdEmbedder preferred);
// The segmenters this build runs among the installed packs, the preferred one first.
std::vector<InstalledSpeakerPack> installed_segmenters(const std::filesystem::path& home, config::VoiceIdSegmenter preferred);

class SpeakerModels {
public:
    using EmbedderOpener = std::function<std::expected<std::shared_ptr<registry::SpeakerEmbedder>, speaker_packs::SpeakerEmbeddingError>(
        std::string_view architecture, const ggml_runtime::RuntimeSource& pack)>;

    explicit SpeakerModels(IdleReleases::Clock clock = [] { return std::chrono::steady_clock::now(); },
                           EmbedderOpener open_embedder = registry::open_speaker_embedder)
        : open_embedder_(std::move(open_embedder)), idle_(std::move(clock)) {}
    SpeakerModels(const SpeakerModels&) = delete;

    // The network of an installed pack, opened when first asked for.
    std::expected<std::shared_ptr<registry::SpeakerEmbedder>, speaker_packs::SpeakerEmbeddingError> embedder(const InstalledSpeakerPack& pack);
    std::expected<std::shared_ptr<registry::SpeakerSegmenter>, registry::SpeakerSegmenterError> segmenter(const InstalledSpeakerPack& pack);
    // One use of what `embedder` or `segmenter` gave ended now; each successful call is matched by
    // one. Once no use is left, the network is released after `idle` (at once for 0, never for none).
    void used(const InstalledSpeakerPack& pack, std::optional<std::chrono::seconds> idle);
    // Networks whose runtime is built and kept.
    std::size_t loaded() const;
    // Releases the networks whose delay has passed.
    void release_due() { idle_.release_due(); }

private:
    template <class Model, class Error, class Opener>
    std::expected<std::shared_ptr<Model>, Error> open(const InstalledSpeakerPack& pack, Opener&& opener, Error unavailable);

    // By pack id; a use lasts from its `embedder`/`segmenter` to its `used`.
    std::map<std::string, std::shared_ptr<registry::SpeakerRuntime>> open_;
    // A load under way, built outside the lock: later openers of its key wait for its result.
    struct Load {
        std::shared_future<void> done;
        std::size_t waiters = 0;  // their uses begin with the loader's, under the lock
        std::shared_ptr<void> result;  // the opener's expected, once done
    };
    std::map<std::pair<std::string, std::type_index>, std::shared_ptr<Load>> loading_;
    EmbedderOpener open_embedder_;
    IdleReleases idle_;  // last: its reaper stops before the networks go
};

}  // namespace vestral::kernel
