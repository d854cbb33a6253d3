// The installed speaker-network packs: found in the store by architecture, opened on first use,
// and released after the idle-unload delay the preferences give (at once, later, or never).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "config/paths.h"
#include "diarizen_pack.h"
#include "execution/native_execution_scope.h"
#include "pack_import/local_path_import.h"
#include "pack_removal.h"
#include "registry/native_execution_services.h"
#include "speaker_models.h"
#include "test_support.h"
#include "tiny_speaker_packs.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;

// One of the committed tiny speaker networks installed into the home's store from a folder of its own.
std::expected<pack_import::LocalImport, pack_import::LocalPathImportError> install_tiny(const fs::path& home, const fs::path& scratch,
                                                                                       const std::string& weights) {
    const fs::path folder = scratch / fs::path(weights).stem();
    fs::create_directories(folder);
    fs::copy_file(fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests" / weights, folder / "model.safetensors");
    return pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(home), folder);
}

TEST(SpeakerModels, EmbeddersAreFoundByArchitectureAndReleasedWhenIdle) {
    vestral::testing::TempDir home, dir;
    auto installed_pack = install_tiny(home.path(), dir.path(), "wespeaker/tiny_embedder.safetensors");
    ASSERT_TRUE(installed_pack) << installed_pack.error().message;
    const auto installed = installed_embedders(home.path(), config::VoiceIdEmbedder::Redimnet2);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].architecture, "wespeaker-resnet");
    EXPECT_EQ(installed[0].id, "wespeaker-resnet:" + installed_pack->installed.sha256);

    static const registry::SharedExecutionServices services = registry::build_native_execution_services().value();
    auto scope = execution::capture_and_enter_request_scope(*services);
    std::atomic<std::chrono::steady_clock::time_point> now{};  // the reaper's thread reads it too
    SpeakerModels embedders([&] { return now.load(); });
    const std::vector<float> speech(16000, 0.05f);
    auto use = [&](std::optional<std::chrono::seconds> idle) {
        auto embedder = embedders.embedder(installed[0]);
        ASSERT_TRUE(embedder) << embedder.error().to_string();
        ASSERT_TRUE((*embedder)->embed(speech, 16000));
        embedders.used(installed[0], idle);
    };
    use(std::nullopt);
    EXPECT_EQ(embedders.loaded(), 1u);  // never released
    use(std::chrono::seconds(0));
    embedders.release_due();
    EXPECT_EQ(embedders.loaded(), 0u);  // released at once
    use(std::chrono::seconds(1));
    embedders.release_due();
    EXPECT_EQ(embedders.loaded(), 1u);
    now = now.load() + std::chrono::seconds(1);
    embedders.release_due();
    EXPECT_EQ(embedders.loaded(), 0u);  // released once a second had passed unused
}

// With both embedders installed, the preference's family comes first, ReDimNet2 by default.
TEST(SpeakerModels, TheEmbedderPreferenceOrdersTheInstalledEmbedders) {
    vestral::testing::TempDir home, dir;
    const auto models = config::resolve_models_dir_for_home(home.path());
    for (const auto& tiny : {testing::kTinyWespeaker, testing::kTinyRedimnet}) {
        auto imported = pack_import::import_local_path_into_store(models, testing::tiny_embedder_folder(VESTRAL_SOURCE_DIR, dir.path(), tiny));
        ASSERT_TRUE(imported) << imported.error().message;
    }
    auto architectures = [&](config::VoiceIdEmbedder preferred) {
        std::vector<std::string> out;
        for (const auto& pack : installed_embedders(home.path(), preferred)) out.push_back(pack.architecture);
        return out;
    };
    EXPECT_EQ(architectures(config::Preferences{}.voice_id_embedder), (std::vector<std::string>{"redimnet2", "wespeaker-resnet"}));
    EXPECT_EQ(architectures(config::VoiceIdEmbedder::Wespeaker), (std::vector<std::string>{"wespeaker-resnet", "redimnet2"}));
}

TEST(SpeakerModels, SegmentersAreFoundBesideEmbeddersAndKeptUntilReleased) {
    vestral::testing::TempDir home, dir;
    ASSERT_TRUE(install_tiny(home.path(), dir.path(), "wespeaker/tiny_embedder.safetensors"));
    auto segmenter_pack = install_tiny(home.path(), dir.path(), "pyannote/tiny_segmenter.safetensors");
    ASSERT_TRUE(segmenter_pack) << segmenter_pack.error().message;
    for (auto preferred : {config::VoiceIdSegmenter::Auto, config::VoiceIdSegmenter::Segmentation30}) {
        const auto installed = installed_segmenters(home.path(), preferred);
        ASSERT_EQ(installed.size(), 1u);
        EXPECT_EQ(installed[0].architecture, "pyannote-segmentation");
        EXPECT_EQ(installed[0].id, "pyannote-segmentation:" + segmenter_pack->installed.sha256);
    }
    EXPECT_EQ(installed_embedders(home.path(), config::VoiceIdEmbedder::Wespeaker).size(), 1u);

    const auto installed = installed_segmenters(home.path(), config::VoiceIdSegmenter::Auto);
    SpeakerModels models;
    auto segmenter = models.segmenter(installed[0]);
    ASSERT_TRUE(segmenter) << segmenter.error().text;
    EXPECT_EQ((*segmenter)->geometry().frames, 589u);
    EXPECT_EQ(models.loaded(), 1u);
    // Asked for again, the same network; asked for as an embedder, the pack is none.
    auto again = models.segmenter(installed[0]);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), segmenter->get());
    EXPECT_FALSE(models.embedder(installed[0]));
    for (int use = 0; use < 2; ++use) models.used(installed[0], std::chrono::seconds(0));
    models.release_due();
    EXPECT_EQ(models.loaded(), 0u);
    EXPECT_EQ((*segmenter)->kept_runtimes(), 0u);
}

// Two requests on one network: the first to finish leaves it to the one still running, whatever
// the delay; the last to finish applies it.
TEST(SpeakerModels, ANetworkInUseByAnotherRequestStaysLoaded) {
    vestral::testing::TempDir home, dir;
    ASSERT_TRUE(install_tiny(home.path(), dir.path(), "pyannote/tiny_segmenter.safetensors"));
    const auto installed = installed_segmenters(home.path(), config::VoiceIdSegmenter::Auto);
    ASSERT_EQ(installed.size(), 1u);
    SpeakerModels models;
    auto first = models.segmenter(installed[0]);
    auto second = models.segmenter(installed[0]);
    ASSERT_TRUE(first && second);
    models.used(installed[0], std::chrono::seconds(0));
    models.release_due();
    EXPECT_EQ(models.loaded(), 1u);
    EXPECT_EQ((*second)->kept_runtimes(), 1u);
    models.used(installed[0], std::chrono::seconds(0));
    models.release_due();
    EXPECT_EQ(models.loaded(), 0u);
    // A use after the release opens it anew and counts alone.
    ASSERT_TRUE(models.segmenter(installed[0]));
    models.used(installed[0], std::chrono::seconds(0));
    models.release_due();
    EXPECT_EQ(models.loaded(), 0u);
}

// A network being built holds no other request up: another network opens and the status is read
// meanwhile; a second opener of the same network gets the first's, built once; a failed build is
// tried again by the next opener.
TEST(SpeakerModels, ANetworkIsBuiltOnceWithoutHoldingOthersUp) {
    vestral::testing::TempDir home, dir;
    const auto store = config::resolve_models_dir_for_home(home.path());
    for (const auto& tiny : {testing::kTinyWespeaker, testing::kTinyRedimnet}) {
        ASSERT_TRUE(pack_import::import_local_path_into_store(store, testing::tiny_embedder_folder(VESTRAL_SOURCE_DIR, dir.path(), tiny)));
    }
    const auto installed = installed_embedders(home.path(), config::VoiceIdEmbedder::Wespeaker);
    ASSERT_EQ(installed.size(), 2u);
    std::promise<void> entered, go;
    auto gate = go.get_future().share();
    std::atomic<int> builds{0};
    std::atomic<bool> fail_once{true};
    SpeakerModels models([] { return std::chrono::steady_clock::now(); }, [&](std::string_view architecture, const ggml_runtime::RuntimeSource& pack)
                             -> std::expected<std::shared_ptr<registry::SpeakerEmbedder>, speaker_packs::SpeakerEmbeddingError> {
        if (architecture == "wespeaker-resnet") {
            if (builds++ == 0) entered.set_value();
            gate.wait();
        } else if (fail_once.exchange(false)) {
            return std::unexpected(speaker_packs::SpeakerEmbeddingError{speaker_packs::SpeakerEmbeddingError::Kind::ModelUnavailable, "busy"});
        }
        return registry::open_speaker_embedder(architecture, pack);
    });
    std::shared_ptr<registry::SpeakerEmbedder> first, second;
    std::thread loader([&] { first = models.embedder(installed[0]).value_or(nullptr); });
    entered.get_future().wait();
    std::thread waiter([&] { second = models.embedder(installed[0]).value_or(nullptr); });

    auto failed = models.embedder(installed[1]);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "busy");
    EXPECT_TRUE(models.embedder(installed[1]));
    EXPECT_EQ(models.loaded(), 0u);  // the status read: no runtime kept before a first embedding
    go.set_value();
    loader.join();
    waiter.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(builds.load(), 1);
    for (int use = 0; use < 2; ++use) models.used(installed[0], std::chrono::seconds(0));
}

// A build that throws is no build under way: its exception reaches the caller, and the next
// opener of the same network builds it anew instead of waiting for a result that never comes.
TEST(SpeakerModels, ABuildThatThrowsLeavesTheNetworkToTheNextOpener) {
    vestral::testing::TempDir home, dir;
    ASSERT_TRUE(install_tiny(home.path(), dir.path(), "wespeaker/tiny_embedder.safetensors"));
    const auto installed = installed_embedders(home.path(), config::VoiceIdEmbedder::Wespeaker);
    ASSERT_EQ(installed.size(), 1u);
    int builds = 0;
    SpeakerModels models([] { return std::chrono::steady_clock::now(); }, [&](std::string_view architecture, const ggml_runtime::RuntimeSource& pack)
                             -> std::expected<std::shared_ptr<registry::SpeakerEmbedder>, speaker_packs::SpeakerEmbeddingError> {
        if (builds++ == 0) throw std::runtime_error("out of memory");
        return registry::open_speaker_embedder(architecture, pack);
    });
    EXPECT_THROW((void)models.embedder(installed[0]), std::runtime_error);
    auto embedder = models.embedder(installed[0]);
    ASSERT_TRUE(embedder) << embedder.error().to_string();
    EXPECT_EQ(builds, 2);
    models.used(installed[0], std::chrono::seconds(0));
}

// A DiariZen pack of the published conversion with every weight zero, installed from its file.
std::expected<pack_import::LocalImport, pack_import::LocalPathImportError> install_zero_diarizen(const fs::path& home, const fs::path& scratch) {
    const fs::path file = scratch / "diarizen.vstr";
    vestral::testing::write_zero_diarizen_pack(file);
    return pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(home), file);
}

std::vector<std::string> architectures(const std::vector<InstalledSpeakerPack>& packs) {
    std::vector<std::string> out;
    for (const auto& p : packs) out.push_back(p.architecture);
    return out;
}

TEST(SpeakerModels, AutoPrefersTheEnhancedSegmenterAndFallsBackWhenItIsRemoved) {
    vestral::testing::TempDir home, dir;
    ASSERT_TRUE(install_tiny(home.path(), dir.path(), "pyannote/tiny_segmenter.safetensors"));
    auto diarizen = install_zero_diarizen(home.path(), dir.path());
    ASSERT_TRUE(diarizen) << diarizen.error().message;
    using Archs = std::vector<std::string>;
    const struct {
        config::VoiceIdSegmenter preferred;
        Archs order;
    } cases[] = {{config::VoiceIdSegmenter::Auto, {"diarizen-wavlm-conformer-segmentation", "pyannote-segmentation"}},
                 {config::VoiceIdSegmenter::Segmentation30, {"pyannote-segmentation", "diarizen-wavlm-conformer-segmentation"}}};
    for (const auto& c : cases) EXPECT_EQ(architectures(installed_segmenters(home.path(), c.preferred)), c.order);
    auto removed = remove_installed_packs(home.path(), diarizen->installed.model_id, std::nullopt, [] { return true; });
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(architectures(installed_segmenters(home.path(), config::VoiceIdSegmenter::Auto)), (Archs{"pyannote-segmentation"}));
}

}  // namespace
}  // namespace vestral::kernel
