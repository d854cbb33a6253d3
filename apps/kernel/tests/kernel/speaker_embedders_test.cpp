// The installed speaker-embedder packs: found in the store by architecture, opened on first use,
// and released after the idle-unload delay the preferences give (at once, later, or never).
#include <gtest/gtest.h>

#include <thread>

#include "config/paths.h"
#include "execution/native_execution_scope.h"
#include "pack_import/local_path_import.h"
#include "registry/native_execution_services.h"
#include "speaker_embedders.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;

TEST(SpeakerEmbedders, FoundByArchitectureAndReleasedWhenIdle) {
    vestral::testing::TempDir home, dir;
    fs::create_directories(dir / "tiny");
    fs::copy_file(fs::path(VESTRAL_SOURCE_DIR) / "libs/vestral-core/tests/wespeaker/tiny_embedder.safetensors", dir / "tiny/model.safetensors");
    auto installed_pack = pack_import::import_local_path_into_store(config::resolve_models_dir_for_home(home.path()), dir / "tiny");
    ASSERT_TRUE(installed_pack) << installed_pack.error().message;
    const auto installed = installed_embedders(home.path(), config::VoiceIdEmbedder::Redimnet2);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].architecture, "wespeaker-resnet");
    EXPECT_EQ(installed[0].space_id, "wespeaker-resnet:" + installed_pack->installed.sha256);

    static const registry::SharedExecutionServices services = registry::build_native_execution_services().value();
    auto scope = execution::capture_and_enter_request_scope(*services);
    SpeakerEmbedders embedders;
    const std::vector<float> speech(16000, 0.05f);
    auto use = [&](std::optional<std::chrono::seconds> idle) {
        auto embedder = embedders.open(installed[0]);
        ASSERT_TRUE(embedder) << embedder.error().to_string();
        ASSERT_TRUE((*embedder)->embed(speech, 16000));
        embedders.used(installed[0], idle);
    };
    use(std::nullopt);
    EXPECT_EQ(embedders.loaded(), 1u);  // never released
    use(std::chrono::seconds(0));
    EXPECT_EQ(embedders.loaded(), 0u);  // released at once
    use(std::chrono::seconds(1));
    EXPECT_EQ(embedders.loaded(), 1u);
    for (int i = 0; i < 100 && embedders.loaded() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(embedders.loaded(), 0u);  // released once a second had passed unused
}

}  // namespace
}  // namespace vestral::kernel
