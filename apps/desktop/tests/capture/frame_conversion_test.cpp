#include "capture/frame_conversion.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <span>

namespace vestral::capture {
namespace {

std::vector<std::int16_t> ramp(std::size_t n, int from = 0) {
    std::vector<std::int16_t> out(n);
    std::iota(out.begin(), out.end(), static_cast<std::int16_t>(from));
    return out;
}

std::vector<std::int16_t> flatten(const std::vector<CaptureFrame>& frames) {
    std::vector<std::int16_t> out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

struct F32Case {
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<std::int16_t> want;
};

void expect_f32_mix(std::span<const F32Case> cases) {
    std::vector<std::int16_t> out;
    for (const auto& c : cases) {
        mix_f32_input(c.in, c.channels, out);
        EXPECT_EQ(out, c.want) << c.in.size() << " samples, " << c.channels << " channel(s)";
    }
}

TEST(CaptureMixing, SampleTypesAndDownmix) {
    const F32Case f32[] = {
        {{1.5f, -1.5f, 0.5f}, 1, {32767, -32767, 16384}},  // the scale is 32767; 16383.5 rounds away from zero
        {{0.25f, 0.75f, 1.0f, 1.0f, 0.9f}, 2, {16384, 32767, 29490}},  // the odd trailing sample is its own mean
        {{0.1f, 0.2f}, 0, {3277, 6553}},  // zero channels count as one
    };
    expect_f32_mix(f32);
    std::vector<std::int16_t> out;
    const std::vector<std::int16_t> i16 = {-32768, -32768, 3, 4, -3, -4, 32767, 32767};
    mix_i16_input(i16, 2, out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{-32768, 4, -4, 32767}));  // 3.5 and -3.5 round away from zero
    const std::vector<std::uint16_t> u16 = {0, 65535, 32768, 32769};
    mix_u16_input(u16, 1, out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{-32768, 32767, 0, 1}));
}

// A broken device or driver can deliver non-finite floats; each must give a defined sample.
TEST(CaptureMixing, NonFiniteFloatSamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const F32Case cases[] = {
        {{nan, -nan, inf, -inf}, 1, {0, 0, 32767, -32767}},  // NaN is silence; infinities clamp to full scale
        {{nan, 0.5f, inf, 0.5f, inf, -inf}, 2, {0, 32767, 0}},  // one NaN channel silences its group; inf - inf is NaN
        {{0.5f, 0.5f, inf}, 2, {16384, 32767}},                   // an infinite trailing sample is its own mean
    };
    expect_f32_mix(cases);
}

TEST(CaptureCutter, WholeFramesThenPaddedRemainder) {
    CaptureFrameCutter cutter;
    EXPECT_TRUE(cutter.cut(ramp(319)).empty());
    auto frames = cutter.cut(ramp(421, 319));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(flatten(frames), ramp(640));
    EXPECT_EQ(cutter.pending(), 100u);
    auto last = cutter.flush_padded();
    ASSERT_EQ(last.size(), 1u);
    std::vector<std::int16_t> want = ramp(100, 640);
    want.resize(320, 0);
    EXPECT_EQ(flatten(last), want);
    EXPECT_TRUE(cutter.flush_padded().empty());
}

TEST(CaptureResampler, SixteenKilohertzPassesBitForBit) {
    CaptureResampler r(16000);
    const auto in = ramp(740, -300);
    r.resample(std::span(in).first(500));
    auto frames = r.take_ready();
    r.resample(std::span(in).subspan(500));
    for (auto& f : r.take_ready()) frames.push_back(f);
    EXPECT_TRUE(r.take_ready().empty());
    for (auto& f : r.flush()) frames.push_back(f);
    auto want = in;
    want.resize(960, 0);  // 100 samples left in the cutter: padded with 220 zeros
    EXPECT_EQ(flatten(frames), want);
}

// Every third input sample at 48 kHz, whatever the device's buffer sizes are.
TEST(CaptureResampler, FortyEightKilohertzKeepsEveryThirdSample) {
    std::vector<std::int16_t> in(48000 / 10);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>((i * 7919) % 60000 - 30000);
    for (std::size_t chunk : {1u, 7u, 480u, 1000u}) {
        CaptureResampler r(48000);
        std::vector<CaptureFrame> frames;
        for (std::size_t at = 0; at < in.size(); at += chunk) {
            r.resample(std::span(in).subspan(at, std::min(chunk, in.size() - at)));
            for (auto& f : r.take_ready()) frames.push_back(f);
        }
        for (auto& f : r.flush()) frames.push_back(f);
        std::vector<std::int16_t> want;
        for (std::size_t i = 0; i < in.size(); i += 3) {
            // A sample through the float scale comes back as itself.
            want.push_back(in[i]);
        }
        const auto got = flatten(frames);
        ASSERT_EQ(got.size(), 320u * 5) << chunk;
        EXPECT_EQ(std::vector(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(want.size())), want) << chunk;
    }
}

// 44.1 kHz interpolates between neighbours and keeps the tail for the next buffer; the flush
// uses the last pending sample as its own right neighbour.
TEST(CaptureResampler, FractionalStepInterpolatesAndFlushesTheTail) {
    struct Case {
        std::vector<std::int16_t> in;
        std::vector<std::int16_t> head;  // the first samples of the padded last frame
    };
    const Case cases[] = {
        {{0, 1000, 2000, 3000, 4000, 5000, 6100}, {0, 2756, 5564, 0}},  // positions 0, 2.75625, 5.5125
        {{0, 3000, 6000}, {0, 6000, 0}},                                 // 6000 flushed at position 0.75625
    };
    for (const Case& c : cases) {
        CaptureResampler r(44100);
        r.resample(c.in);
        EXPECT_TRUE(r.take_ready().empty());
        auto frames = r.flush();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(std::vector(frames[0].begin(), frames[0].begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head);
    }
}

}  // namespace
}  // namespace vestral::capture
