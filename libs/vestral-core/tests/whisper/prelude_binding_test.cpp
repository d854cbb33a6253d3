// The prelude's shape checks: kernel storage order, bias and positional table sizes, and the
// frame count the two convolutions leave, each with its refusal text.
#include "models/whisper/encoder/prelude_binding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vestral::models::whisper {
namespace {

using Dims = std::vector<std::uint64_t>;
// The hidden width, the mel count and the kernel width of 3 all differ, so a swapped dimension in
// a conv1 shape cannot pass for the right one.
constexpr std::uint64_t kHidden = 384;
constexpr std::uint64_t kMels = 80;
// The largest 64-bit count: adding 1 or multiplying by 2 leaves the range, which is what the
// overflow cases rely on.
constexpr std::uint64_t kMax = UINT64_MAX;

// Only the name and dims are set, so whatever binds or is refused here is decided by shape, never
// by weight values.
MaterializedWhisperTensor tensor(std::string name, Dims dims) {
    MaterializedWhisperTensor t;
    t.name = std::move(name);
    t.dims = std::move(dims);
    return t;
}

// The defaults form an encoder that binds. A test spoils one shape at a time, but arguments are
// positional, so changing a later one means repeating those before it.
MaterializedWhisperEncoder encoder(Dims conv1 = {kHidden, kMels, 3}, Dims conv2_bias = {kHidden},
                                   Dims positional = {kHidden, 1500}) {
    MaterializedWhisperEncoder e;
    e.conv1_weight = tensor("encoder.conv1.weight", std::move(conv1));
    e.conv1_bias = tensor("encoder.conv1.bias", {kHidden});
    // Kernel width first, the opposite order to the default conv1. With both channel dimensions at
    // 384, only the place of the 3 tells the order.
    e.conv2_weight = tensor("encoder.conv2.weight", {3, kHidden, kHidden});
    e.conv2_bias = tensor("encoder.conv2.bias", std::move(conv2_bias));
    e.positional_embedding = tensor("encoder.positional_embedding", std::move(positional));
    return e;
}

// A successful bind returns "bound", so a refusal that fails to happen shows up as a text mismatch
// instead of reading an absent error.
std::string refusal(const MaterializedWhisperEncoder& e, std::uint64_t mel_frames, std::uint64_t mel_bins = kMels) {
    auto b = bind_whisper_encoder_prelude(e, mel_bins, mel_frames, kHidden, kMels);
    return b ? std::string("bound") : b.error().to_string();
}

TEST(WhisperPreludeBinding, OutputFramesOfEachConvolution) {
    // Expected counts follow (frames + 2 * padding - field) / stride + 1, rounded down, with field
    // = dilation * (kernel - 1) + 1. For 3001 frames, kernel 3, stride 2, padding 1: (3003 - 3) /
    // 2 + 1 = 1501. The overflow rows each hit a different step: padding 2^63 doubles to 2^64,
    // kMax - 1 frames plus 2 passes the limit, and with kernel 2 and dilation kMax the product
    // still fits but adding 1 does not.
    const struct {
        std::uint64_t frames, kernel, stride, padding, dilation;
        std::string expected;
    } cases[] = {
        {1, 3, 1, 1, 1, "1"},
        {1, 3, 2, 1, 1, "1"},
        {2, 3, 2, 1, 1, "1"},
        {3000, 3, 1, 1, 1, "3000"},
        {3000, 3, 2, 1, 1, "1500"},
        {3001, 3, 2, 1, 1, "1501"},
        {1, 0, 1, 0, 1, "1"},  // a zero-width kernel still reads one frame
        {0, 3, 1, 0, 1, "convolution receptive field 3 exceeds padded input frame count 0"},
        {4, 3, 0, 1, 1, "convolution output frame overflow"},
        {1, 3, 1, uint64_t{1} << 63, 1, "padding overflow"},
        {kMax - 1, 3, 1, 1, 1, "padded input frame count overflow"},
        {8, kMax, 1, 1, 2, "convolution receptive field overflow"},
        {8, 2, 1, 1, kMax, "convolution receptive field overflow"},
    };
    for (const auto& c : cases) {
        auto out = conv1d_output_frames(c.frames, c.kernel, c.stride, c.padding, c.dilation);
        // Count and refusal are both compared as text, so one expected column serves both
        // outcomes.
        EXPECT_EQ(out ? std::to_string(*out) : out.error(), c.expected) << c.frames << " k" << c.kernel << " s" << c.stride;
    }
}

TEST(WhisperPreludeBinding, KernelOrderAndProjectedFrames) {
    for (const auto& [dims, pytorch_order] : {std::pair{Dims{kHidden, kMels, 3}, true}, {Dims{3, kMels, kHidden}, false}}) {
        auto b = bind_whisper_encoder_prelude(encoder(dims), kMels, 3000, kHidden, kMels);
        ASSERT_TRUE(b) << b.error().to_string();
        EXPECT_EQ(b->conv1.pytorch_order, pytorch_order);
        // conv2 keeps its kernel-first shape in both rounds, so its order must be judged from its
        // own dims and not copied from conv1.
        EXPECT_FALSE(b->conv2.pytorch_order);
        EXPECT_EQ(b->conv1.weight_elements, 3 * kMels * kHidden);
        EXPECT_EQ(b->conv2.stride, 2u);
        // conv1 keeps the 3000 frames and conv2, with stride 2, halves them.
        EXPECT_EQ(b->projected_frames, 1500u);
        EXPECT_EQ(b->positional.sequence_length, 1500u);
    }
    // Either order of the positional table and a bias with spare elements bind.
    auto b = bind_whisper_encoder_prelude(encoder({3, kMels, kHidden}, {1, kHidden + 1}, {1500, kHidden}), kMels, 2,
                                          kHidden, kMels);
    ASSERT_TRUE(b) << b.error().to_string();
    // This is the table's capacity, not the frames in use: 2 mel frames project to just 1.
    EXPECT_EQ(b->positional.sequence_length, 1500u);
    // The bias is sized by the product of its dims, 1 * 385, so a leading dimension of 1 does no
    // harm.
    EXPECT_EQ(b->conv2.bias_elements, kHidden + 1);
    EXPECT_EQ(b->projected_frames, 1u);
}

TEST(WhisperPreludeBinding, RefusalsInOrder) {
    // Mel bins are checked before any tensor: these tensors would be refused too.
    EXPECT_EQ(refusal(encoder({kMels, kHidden, 3}), 3000, 128), "mel_bins=128 does not match whisper.encoder.mels_count=80");
    EXPECT_EQ(refusal(encoder(), 0), "mel_frames must be > 0");
    EXPECT_EQ(refusal(encoder({kMels, kHidden, 3}), 3000),
              "encoder.conv1.weight dims [80, 384, 3]: expected [3,80,384] or [384,80,3]");
    // Both sizes are right here, but a rank-2 kernel fits neither order.
    EXPECT_EQ(refusal(encoder({kHidden, kMels}), 3000), "encoder.conv1.weight dims [384, 80]: expected [3,80,384] or [384,80,3]");
    EXPECT_EQ(refusal(encoder({kHidden, kMels, 3}, {kHidden - 1}), 3000),
              "encoder.conv2.bias dims [383]: bias has 383 elements but requires at least 384");
    // The product must be checked for overflow before it is compared with 384, as a wrapped count
    // could look like a real size.
    EXPECT_EQ(refusal(encoder({kHidden, kMels, 3}, {kMax, 2}), 3000), "encoder.conv2.bias dims [18446744073709551615, 2]: shape element count overflow");
    EXPECT_EQ(refusal(encoder({kHidden, kMels, 3}, {kHidden}, {kHidden, 0}), 3000),
              "encoder.positional_embedding dims [384, 0]: positional embedding sequence dimension must be > 0");
    // Unlike the bias, the positional table must be exactly rank 2, even when the extra dimension
    // is 1.
    EXPECT_EQ(refusal(encoder({kHidden, kMels, 3}, {kHidden}, {kHidden, 1500, 1}), 3000),
              "encoder.positional_embedding dims [384, 1500, 1]: expected rank-2 with one dimension equal to hidden=384");
    EXPECT_EQ(refusal(encoder({kHidden, kMels, 3}, {kHidden}, {kHidden, kMax}), 3000),
              "encoder.positional_embedding dims [384, 18446744073709551615]: shape element count overflow");
    // One mel frame past 3000 already rounds up to a projected frame the table has no row for.
    EXPECT_EQ(refusal(encoder(), 3001), "projected frames 1501 exceed positional capacity 1500");
}

// The kind of refusal picks the executor error: a metadata mismatch is a graph execution failure,
// a bad shape names its tensor, and too many frames is an unsupported primitive. The refusal's own
// text follows each prefix unchanged.
TEST(WhisperPreludeBinding, RefusalsBecomeExecutorErrors) {
    const struct {
        std::uint64_t mel_bins, mel_frames;
        MaterializedWhisperEncoder tensors;
        std::string text;
    } cases[] = {
        {128, 3000, encoder(),
         "whisper ggml executor encoder prelude graph execution failed: mel_bins=128 does not match "
         "whisper.encoder.mels_count=80"},
        {kMels, 3000, encoder({kMels, kHidden, 3}),
         "whisper ggml executor tensor 'encoder.conv1.weight' failed binding validation: encoder.conv1.weight dims [80, 384, "
         "3]: expected [3,80,384] or [384,80,3]"},
        {kMels, 3001, encoder(),
         "whisper ggml executor encoder prelude primitive 'encoder.positional_embedding.slice' is unsupported: projected "
         "frames 1501 exceed positional capacity 1500"},
    };
    for (const auto& c : cases) {
        auto b = bind_whisper_encoder_prelude(c.tensors, c.mel_bins, c.mel_frames, kHidden, kMels);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().to_executor_error().to_string(), c.text);
    }
}

}  // namespace
}  // namespace vestral::models::whisper
