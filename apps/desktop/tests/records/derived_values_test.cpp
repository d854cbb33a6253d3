#include "records/derived_values.h"

#include <cmath>
#include <limits>

#include "record_test_support.h"
#include "test_support.h"

namespace vestral::desktop {
namespace {

TEST(DerivedValues, TimedTranslationPayloadBound) {
    CueTranslationRequest request{"r", 1, "en", "de", {{"c1", ""}}};
    const std::size_t frame = json::to_text(request).size();
    request.cues[0].source_text = std::string(kMaxTimedTranslationPayloadBytes - frame, 'a');
    EXPECT_EQ(json::to_text(request).size(), kMaxTimedTranslationPayloadBytes);
    EXPECT_TRUE(check_timed_translation_payload(request));
    request.cues[0].source_text.push_back('a');
    EXPECT_EQ(check_timed_translation_payload(request).error(), "The timed translation payload is too large.");
    // Escapes count as written: a quote takes two bytes.
    request.cues[0].source_text = std::string((kMaxTimedTranslationPayloadBytes - frame) / 2 + 1, '"');
    EXPECT_FALSE(check_timed_translation_payload(request));
    EXPECT_EQ(json::to_text(CueTranslationRequest{"r", 7, "en", "de", {{"a", "x"}}}),
              R"({"requestId":"r","generation":7,"source":"en","target":"de","cues":[{"id":"a","sourceText":"x"}]})");
}

std::vector<config::Segment> ends(std::initializer_list<float> values) {
    std::vector<config::Segment> out;
    for (float v : values) out.push_back(config::Segment{0, v, "x"});
    return out;
}

TEST(DerivedValues, TranscriptDuration) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(transcript_duration(ends({std::nanf(""), -1.0f, inf, -inf}), {}));
    EXPECT_FALSE(transcript_duration({}, {}));
    EXPECT_EQ(transcript_duration(ends({1.0f, 2.5f}), ends({3.25f})), 3.25f);
    EXPECT_EQ(transcript_duration(ends({4.0f, 2.5f}), ends({3.25f, inf})), 4.0f);
    auto zero = transcript_duration(ends({-0.0f}), {});
    ASSERT_TRUE(zero);
    EXPECT_TRUE(std::signbit(*zero));
    auto positive_zero = transcript_duration(ends({-0.0f, 0.0f}), {});
    ASSERT_TRUE(positive_zero);
    EXPECT_FALSE(std::signbit(*positive_zero));
}

BackendPluginHostStatus status_with(std::optional<ActivatedBackendView> activated) {
    return {1, "plugin", {"host-1"}, std::move(activated)};
}

TEST(DerivedValues, BackendInUse) {
    EXPECT_EQ(backend_in_use(status_with(std::nullopt)), "cpu");
    EXPECT_EQ(backend_in_use(status_with(ActivatedBackendView{"b", "cuda", "host-1", "a", "sm_86"})), "cuda");
    EXPECT_EQ(backend_in_use(status_with(ActivatedBackendView{"b", "cuda", "host-2", "a", "sm_86"})), "cpu");
    EXPECT_EQ(backend_in_use(status_with(ActivatedBackendView{"b", "vulkan", "host-1", "a", " \t"})), "cpu");
    EXPECT_EQ(backend_in_use(status_with(ActivatedBackendView{"b", "metal", "host-1", "a", "gpu"})), "cpu");
}

TEST(DerivedValues, KernelBackendEntries) {
    const std::vector<InstalledBackendView> packs{
        {"v-old", "vulkan", "", "host-0", "", 100, 0},
        {"c-any", "cuda", "", "", "", 200, 0},
        {"c-now", "cuda", "", "host-1", "", 300, 0},
    };
    const auto entries = kernel_backend_entries(status_with(std::nullopt), packs, "hip");
    std::vector<std::string> written;
    for (const auto& e : entries) written.push_back(json::to_text(e));
    EXPECT_EQ(written, (std::vector<std::string>{
                           R"({"backend":"cpu","ready":true,"isBundledDefault":true,"installedCoreVersion":null,)"
                           R"("installedSizeBytes":null,"needsUpdate":false,"libraryState":null})",
                           R"({"backend":"vulkan","ready":false,"isBundledDefault":false,"installedCoreVersion":null,)"
                           R"("installedSizeBytes":100,"needsUpdate":true,"libraryState":"needs_update"})",
                           R"({"backend":"cuda","ready":true,"isBundledDefault":false,"installedCoreVersion":null,)"
                           R"("installedSizeBytes":300,"needsUpdate":false,"libraryState":"installed"})",
                           R"({"backend":"hip","ready":true,"isBundledDefault":false,"installedCoreVersion":null,)"
                           R"("installedSizeBytes":null,"needsUpdate":false,"libraryState":"in_use"})",
                       }));
    const auto bare = kernel_backend_entries(status_with(std::nullopt), {}, "cpu");
    EXPECT_EQ(bare[1].library_state, "uninstalled");
    EXPECT_FALSE(bare[1].ready);
    // Without a pinned match, the first unpinned pack is the best match.
    const std::vector<InstalledBackendView> unpinned{{"a", "hip", "", "host-9", "", 1, 0}, {"b", "hip", "", "", "", 2, 0}};
    EXPECT_EQ(kernel_backend_entries(status_with(std::nullopt), unpinned, "cpu")[3].installed_size_bytes, 2u);
}

TEST(DerivedValues, RecordingsScan) {
    vestral::testing::TempDir dir;
    vestral::testing::write_bytes(dir / "a.wav", "x");
    vestral::testing::write_bytes(dir / "skip.txt", "x");
    std::filesystem::create_directory(dir / "2024.wav");
    auto only_wav = [](const std::filesystem::path& p) -> std::optional<std::filesystem::path> {
        if (p.extension() != ".wav") return std::nullopt;
        return p;
    };
    EXPECT_EQ(scan_recordings(dir.path(), only_wav), (std::vector<std::filesystem::path>{dir / "a.wav"}));
    EXPECT_TRUE(scan_recordings(dir / "missing", only_wav).empty());
}

}  // namespace
}  // namespace vestral::desktop
