// What the segmenter refuses before any graph runs: audio of another rate, windows of another
// length, and a network that would not fit the system memory the engine may use.
#include <gtest/gtest.h>

#include <algorithm>

#include "models/diarizen_segmentation/encoder/segmentation_graph.h"
#include "models/diarizen_segmentation/executor/segmenter.h"
#include "models/diarizen_segmentation/import/tensor_table.h"
#include "reference_fixture.h"

namespace vestral::models::diarizen_segmentation::test {
namespace {

using K = speaker_packs::DiariZenError::Kind;

TEST_F(DiariZenReference, AudioOfAnotherRateOrWindowIsRefusedInTheUsersTerms) {
    // The reduced network on the published window.
    const DiariZenWeights w = folder_weights("reduced", kWindowSamples);
    ASSERT_EQ(w.frames(), 799u);
    const struct {
        std::uint32_t rate;
        std::uint64_t samples;
        std::optional<K> kind;
        const char* text;
    } cases[] = {
        {8000, 256000, K::SampleRate, "DiariZen requires 16000 Hz audio, got 8000 Hz"},
        {16000, 160000, K::WindowSamples, "DiariZen requires exactly 256000 samples per window, got 160000"},
        {16000, 0, K::WindowSamples, "DiariZen requires exactly 256000 samples per window, got 0"},
        {16000, 384000, K::WindowSamples, "DiariZen requires exactly 256000 samples per window, got 384000"},
        {16000, 512000, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto refused = check_diarizen_windows(w, c.rate, c.samples);
        ASSERT_EQ(refused.has_value(), c.kind.has_value()) << c.samples;
        if (refused) {
            EXPECT_EQ(refused->kind, *c.kind);
            EXPECT_EQ(refused->message, c.text);
        }
    }
    // The runtime's own entry refuses the same way.
    auto runtime = build_diarizen_runtime(w);
    ASSERT_TRUE(runtime) << runtime.error();
    const std::vector<float> short_window(160000, 0.1f);
    auto out = compute_diarizen_log_probabilities(**runtime, short_window, kSampleRate);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "DiariZen requires exactly 256000 samples per window, got 160000");
    auto other_rate = compute_diarizen_log_probabilities(**runtime, std::vector<float>(256000, 0.1f), 8000);
    ASSERT_FALSE(other_rate);
    EXPECT_EQ(other_rate.error().message, "DiariZen requires 16000 Hz audio, got 8000 Hz");
}

TEST(DiariZenMemory, ANetworkOverTheBudgetIsRefusedWithTheSystemMemoryText) {
    const speaker_packs::WavLmConfig& c = speaker_packs::expected_wavlm_config();
    const std::uint64_t weights = 250'000'000;
    const std::uint64_t call = diarizen_call_bytes(c, weights, kWindowSamples);
    // The copy of the weights, and at least the relative position bias of 799 frames, 16 heads.
    EXPECT_GE(call, weights + 799ull * 799 * 16 * sizeof(float));
    EXPECT_EQ(diarizen_memory_refusal(weights + call, weights + call), std::nullopt);
    auto refused = diarizen_memory_refusal(weights + call, weights + call - 1);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, K::SystemMemory);
    EXPECT_TRUE(refused->message.starts_with("DiariZen system-memory capacity failed: ")) << refused->message;
}

// A call's graph holds the live activations the quote counts, not every tensor of the network:
// two published windows of the reduced network stay within the call's quote past the weights, and
// the second window, on the graph the first left, says what the first said of the same audio.
TEST_F(DiariZenReference, ACallsGraphStorageStaysWithinItsQuote) {
    const DiariZenWeights w = folder_weights("reduced", kWindowSamples);
    auto runtime = build_diarizen_runtime(w);
    ASSERT_TRUE(runtime) << runtime.error();
    auto out = compute_diarizen_log_probabilities(**runtime, std::vector<float>(2 * kWindowSamples, 0.1f), kSampleRate);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->size(), 2 * w.frames() * w.head.classes);
    const auto half = out->begin() + static_cast<std::ptrdiff_t>(out->size() / 2);
    EXPECT_TRUE(std::equal(out->begin(), half, half));
    EXPECT_GT((*runtime)->working_bytes, 0u);
    EXPECT_LE((*runtime)->working_bytes, diarizen_call_bytes(w.config, 0, kWindowSamples));
}

// Opening a pack where too little memory is left: the caller's 503 with that text.
TEST_F(DiariZenReference, OpeningOverTheBudgetIsRefusedBeforeAnythingIsRead) {
    testing::TempDir dir;
    testing::OpenedPack pack(reduced_pack(dir.path(), kWindowSamples));
    ASSERT_TRUE(pack.source);
    auto refused = open_diarizen_segmenter_within(*pack.source, 1'000'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, registry::SpeakerSegmenterError::Kind::ModelUnavailable);
    EXPECT_TRUE(refused.error().text.starts_with("DiariZen system-memory capacity failed: ")) << refused.error().text;
}

}  // namespace
}  // namespace vestral::models::diarizen_segmentation::test
