#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/file_io.h"
#include "desktop_shell/desktop_settings.h"
#include "model_store/selection_document.h"
#include "test_support.h"

namespace vestral::desktop_shell {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

class DesktopSettingsTest : public ::testing::Test {
protected:
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path config_path() const { return home() / "config.json"; }

    void commit_selection(const std::string& model, const std::string& quant) {
        model_store::ActiveModelSelectionV2 selection;
        selection.status = model_store::SelectionStatus::Installed;
        selection.selection_generation = 3;
        selection.pull = model + ":" + quant;
        selection.model_id = model;
        selection.quant = quant;
        selection.architecture_id = "whisper-encoder-decoder";
        selection.expected_pack = model_store::ExpectedPackIdentityV2{std::string(64, 'a'), 42};
        selection.quant_preference = pull::QuantPreference::pinned(quant);
        selection.execution_intent = "local:auto";
        selection.checksum = model_store::selection_checksum(selection);
        write_bytes(home() / "default-selection.json",
                    R"({"schema_version":2,"selection_generation":3,"status":"installed","pull":")" + model + ":" + quant +
                        R"(","model_id":")" + model + R"(","quant":")" + quant +
                        R"(","architecture_id":"whisper-encoder-decoder","expected_pack":{"sha256":")" +
                        std::string(64, 'a') + R"(","size_bytes":42},"quant_preference":{"mode":"pinned","quant":")" +
                        quant + R"("},"execution_intent":"local:auto","checksum":")" + selection.checksum + R"("})");
    }

    TempDir home_;
};

TEST_F(DesktopSettingsTest, MissingDocumentReadsDefaultsAndUpdateCreatesIt) {
    auto engine = read_vestral_config(home());
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(engine->default_backend, "native");
    EXPECT_EQ(download_source_text(engine->download_source), "auto");
    EXPECT_FALSE(engine->models_dir.has_value());

    ASSERT_TRUE(update_vestral_config(home(), [](config::VestralConfig& c) { c.models_dir = "/data/models"; }));
    auto document = read_vestral_config_in(home());
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->engine.models_dir, std::filesystem::path("/data/models"));
    EXPECT_EQ(document->preferences, config::default_preferences());
}

TEST_F(DesktopSettingsTest, DamagedDocumentFailsReadsAndUpdatesAndStaysUntouched) {
    const struct {
        const char* content;
        const char* error_start;
    } cases[] = {
        {R"({"download_source":{"mode":"pinned","source":"modelscope"}})", "Unsupported download source 'modelscope'."},
        {R"({"preferences":{"theme":"sepia"}})", "Could not parse config file '"},
        {"{not json", "Could not parse config file '"},
    };
    for (const auto& c : cases) {
        write_bytes(config_path(), c.content);
        auto read = read_vestral_config(home());
        ASSERT_FALSE(read.has_value()) << c.content;
        EXPECT_TRUE(read.error().to_string().starts_with(c.error_start)) << read.error().to_string();
        auto updated = update_vestral_config(home(), [](config::VestralConfig& c) { c.models_dir = "/x"; });
        ASSERT_FALSE(updated.has_value());
        EXPECT_EQ(updated.error().to_string(), read.error().to_string());
        EXPECT_EQ(read_bytes(config_path()), c.content);
    }
}

TEST_F(DesktopSettingsTest, UpdateKeepsPreferencesAndDropsUnknownKeys) {
    write_bytes(config_path(), R"({"extra":1,"preferences":{"history_retention":"never","tray_icon":false,"mystery":2}})");
    ASSERT_TRUE(update_vestral_config(home(), [](config::VestralConfig& c) { c.media.ffmpeg_bin = "/usr/bin/ffmpeg"; }));
    const std::string text = read_bytes(config_path());
    EXPECT_NE(text.find(R"("history_retention": "forever")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("tray_icon": false)"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("mystery"), std::string::npos);
}

TEST_F(DesktopSettingsTest, CommittedSelectionDecidesDefaultModelAndQuantPreference) {
    commit_selection("whisper-small", "q8_0");
    ASSERT_TRUE(update_vestral_config(home(), [](config::VestralConfig& c) {
        c.default_model = "something-else";
        c.download_source = {pull::DownloadSourcePref::Mode::AutoRegion, pull::DownloadSource::Hf, true};
    }));
    auto document = read_vestral_config_in(home());
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->engine.default_model, "whisper-small");
    EXPECT_EQ(document->preferences.quant_preference, pull::QuantPreference::pinned("q8_0"));
    EXPECT_EQ(download_source_text(document->engine.download_source), "china");
}

TEST_F(DesktopSettingsTest, DamagedSelectionFailsTheUpdateAsAWriteError) {
    write_bytes(home() / "default-selection.json", "{}");
    auto updated = update_vestral_config(home(), [](config::VestralConfig& c) { c.models_dir = "/x"; });
    ASSERT_FALSE(updated.has_value());
    EXPECT_TRUE(updated.error().to_string().starts_with("Could not write config file '" + config_path().string() + "': "))
        << updated.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(DesktopSettingsTest, OverlappingUpdatesLoseNoChange) {
    // Each update appends one character to the field it reads; a lost update shortens it.
    constexpr int kThreads = 4;
    constexpr int kUpdates = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kUpdates; ++i) {
                auto r = update_vestral_config(home(), [](config::VestralConfig& c) {
                    c.media.ffmpeg_bin = c.media.ffmpeg_bin.value_or("") + "x";
                });
                EXPECT_TRUE(r.has_value());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto engine = read_vestral_config(home());
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(engine->media.ffmpeg_bin, std::string(kThreads * kUpdates, 'x'));
}

TEST(DownloadSourceText, NamesEveryChoice) {
    using Mode = pull::DownloadSourcePref::Mode;
    using pull::DownloadSource;
    const struct {
        pull::DownloadSourcePref pref;
        const char* text;
    } cases[] = {
        {{Mode::Auto, DownloadSource::Hf, false}, "auto"},
        {{Mode::Pinned, DownloadSource::Hf, false}, "hf"},
        {{Mode::Pinned, DownloadSource::HfMirror, false}, "hf-mirror"},
        {{Mode::Pinned, DownloadSource::Weights, false}, "weights"},
        {{Mode::Pinned, DownloadSource::ModelScope, false}, "modelscope"},
        {{Mode::AutoRegion, DownloadSource::Hf, false}, "global"},
        {{Mode::AutoRegion, DownloadSource::Hf, true}, "china"},
    };
    for (const auto& c : cases) EXPECT_EQ(download_source_text(c.pref), c.text);
}

}  // namespace
}  // namespace vestral::desktop_shell
