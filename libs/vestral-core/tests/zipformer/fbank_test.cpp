// The 80-bin log-mel rows against the float64 reference, the frame count rule, the floor of
// silence, and a stream whose head was drained.
#include "checkpoint_fixture.h"
#include "models/xasr_zipformer/frontend/fbank.h"

namespace vestral::models::xasr_zipformer {
namespace {

using Fbank = test::TorchFolder;

TEST_F(Fbank, RowsMatchTheReferenceWholeAndInPieces) {
    const XasrFbankFrontend f = new_xasr_fbank_frontend();
    const auto& samples = test::reference()["fbank.samples"].values;
    const auto& rows = test::reference()["fbank.rows"];
    const std::uint64_t frames = xasr_fbank_frame_count(samples.size());
    ASSERT_EQ(frames, static_cast<std::uint64_t>(rows.dims[1]));
    auto whole = compute_xasr_fbank_range(f, samples, 0, 0, frames);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_LT(test::relative_error(*whole, rows.values), 1e-4);
    // Frame 10 first needs sample 1480: a buffer drained up to there gives the same rows.
    const std::span<const float> tail = std::span(samples).subspan(1480);
    // The third argument is the stream position of the buffer's first sample. Frame n starts at
    // sample 160 n - 120, so frame 10 starts at 1,600 - 120 = 1,480, exactly where this buffer
    // begins.
    auto later = compute_xasr_fbank_range(f, tail, 1480, 10, frames);
    ASSERT_TRUE(later) << later.error().to_string();
    // Compared without a tolerance: past the first ten rows of 80 values, every float must be
    // identical.
    EXPECT_EQ(*later, std::vector<float>(whole->begin() + 10 * 80, whole->end()));
    // Frame 9 starts at sample 1,320, before the buffer does.
    EXPECT_EQ(compute_xasr_fbank_range(f, tail, 1480, 9, frames).error().to_string(),
              "xasr frontend was asked for frame 9 whose samples were already drained");
}

TEST(XasrFbank, FrameCountsSilenceAndRefusals) {
    const XasrFbankFrontend f = new_xasr_fbank_frontend();
    // The three counts fit (samples + 80) / 160 rounded down: 12,720 gives 12,800 / 160 = 80, and
    // one sample fewer gives 79.
    EXPECT_EQ(xasr_fbank_frame_count(12'801), 80u);
    EXPECT_EQ(xasr_fbank_frame_count(12'720), 80u);
    EXPECT_EQ(xasr_fbank_frame_count(12'719), 79u);
    for (const XasrMelSupport& s : f.support) EXPECT_LT(s.first, s.end);
    const std::vector<float> zeros(12'801, 0.0f);
    auto silent = compute_xasr_fbank_range(f, zeros, 0, 0, 80);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->size(), 80u * 80);
    // The log of zero energy would be minus infinity; the floor keeps silence finite.
    for (float v : *silent) ASSERT_EQ(v, -15.942385f);
    EXPECT_TRUE(compute_xasr_fbank_range(f, zeros, 0, 5, 5)->empty());
    // Empty audio is refused even when the range asks for no frame.
    EXPECT_EQ(compute_xasr_fbank_range(f, {}, 320, 0, 0).error().to_string(), "xasr frontend requires finite 16 kHz mono f32 audio");
    // Frames 0 to 79 exist, so an end of 81 reaches past them.
    EXPECT_EQ(compute_xasr_fbank_range(f, zeros, 0, 0, 81).error().to_string(), "xasr frontend produced no fbank frames from 12801 samples");
    const std::vector<float> held(1000, 0.0f);
    // With the buffer starting at 320, frame 2 (from sample 200) is lost and frame 3 (from sample
    // 360) is whole.
    EXPECT_EQ(compute_xasr_fbank_range(f, held, 320, 2, 3).error().to_string(), "xasr frontend was asked for frame 2 whose samples were already drained");
    EXPECT_TRUE(compute_xasr_fbank_range(f, held, 320, 3, 4));
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
