/*
 * Exercises the path from in-memory tensor packs through load_mimo_mel_tensors to mimo_logmel, and
 * separately the resampler that brings audio to another rate. Packs pair one fixed filter matrix
 * with a window chosen by the test, so the window can agree or disagree with the metadata. Feature
 * tests compare against stored references, a known silence value or exact refusal texts. Resampler
 * tests pin output lengths, which follow from whole-chunk processing, and then measure signal
 * quality against a computed sine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "audio_frontend/fft_resampler.h"
#include "golden.h"
#include "models/mimo_asr/frontend/mel_frontend.h"
#include "pack_frontend_fixture.h"

namespace vestral::models::mimo_asr {
namespace {

using testing::TensorPack;
using testing::golden_f32;

// Baseline metadata that the tests copy before changing a field. The FFT length of 960 gives 960 /
// 2 + 1 = 481 bins, which must match the filter tensor in mimo_pack.
constexpr MimoMelMetadata MIMO{24000, 960, 240, 960, 128, 1e-7f};

// The window's declared shape comes from win_length, so the caller must pass a vector of that many
// values.
TensorPack mimo_pack(std::vector<float> window, std::uint64_t win_length) {
    return TensorPack({{"audiotok.mel_filters", {128, 481}, golden_f32("mimo_filters.f32")},
                         {"audiotok.mel_window", {win_length}, std::move(window)}});
}

TEST(MimoLogMel, MatchesTheNumpyReference) {
    auto pack = mimo_pack(golden_f32("mimo_window.f32"), 960);
    auto frontend = load_mimo_mel_tensors(pack.reader(), MIMO);
    ASSERT_TRUE(frontend) << frontend.error().to_string();
    // Four bytes per float: 960 window values plus 481 * 128 = 61568 weights make 62528 floats, or
    // 250112 bytes.
    EXPECT_EQ(quote_mimo_mel_tensors(*frontend), 4u * (960 + 481 * 128));
    // The quote made from metadata alone has to equal the one for the loaded tensors, so memory
    // can be budgeted before loading.
    EXPECT_EQ(quote_mimo_mel_plan(MIMO), quote_mimo_mel_tensors(*frontend));
    auto speech = golden_f32("speech.f32");
    auto mel = mimo_logmel(speech, *frontend);
    ASSERT_TRUE(mel) << mel.error().to_string();
    EXPECT_EQ(mel->n_frames, speech.size() / 240 + 1);
    auto expected = golden_f32("mimo_speech.f32");
    ASSERT_EQ(mel->values.size(), expected.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::fabs(mel->values[i] - expected[i]));
    EXPECT_LE(worst, 1e-4f);
}

TEST(MimoLogMel, ShortWindowIsCentredSilenceAndRefusals) {
    // An 800-value window gives the same features as the 960-value window holding it at offset 80.
    std::vector<float> short_window(800);
    for (std::size_t i = 0; i < short_window.size(); ++i) short_window[i] = 0.5f + 0.4f * std::sin(0.01f * static_cast<float>(i));
    std::vector<float> padded(960, 0.0f);
    std::copy(short_window.begin(), short_window.end(), padded.begin() + 80);
    auto short_pack = mimo_pack(short_window, 800);
    auto padded_pack = mimo_pack(padded, 960);
    auto short_metadata = MIMO;
    short_metadata.win_length = 800;
    auto short_frontend = load_mimo_mel_tensors(short_pack.reader(), short_metadata);
    auto padded_frontend = load_mimo_mel_tensors(padded_pack.reader(), MIMO);
    ASSERT_TRUE(short_frontend && padded_frontend);
    auto speech = golden_f32("speech.f32");
    speech.resize(4800);
    auto a = mimo_logmel(speech, *short_frontend);
    auto b = mimo_logmel(speech, *padded_frontend);
    ASSERT_TRUE(a && b);
    // Exact equality is intended: centring the short window in the 960-sample frame puts (960 -
    // 800) / 2 = 80 zeros on each side, the same taps as the padded copy.
    EXPECT_EQ(a->values, b->values);

    auto one = mimo_logmel(std::vector<float>{0.0f}, *padded_frontend);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->n_frames, 1u);
    auto silence = mimo_logmel(std::vector<float>(2400, 0.0f), *padded_frontend);
    ASSERT_TRUE(silence);
    // Frames advance by 240 samples and one more is counted for the start: 2400 / 240 + 1 = 11.
    // The single sample above gives 0 + 1 = 1.
    EXPECT_EQ(silence->n_frames, 11u);
    // Silent power is raised to the 1e-7 floor before the natural logarithm, so the result is
    // finite and the same in each cell.
    for (float v : silence->values) ASSERT_EQ(v, std::log(1e-7f));

    std::vector<float> nan_audio(2400, 0.1f);
    nan_audio[7] = std::numeric_limits<float>::quiet_NaN();
    for (const auto& bad : {std::vector<float>{}, nan_audio}) {
        auto refused = mimo_logmel(bad, *padded_frontend);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "mimo-asr mel frontend requires non-empty finite mono samples");
    }
    // The pack holds an 800-value window while MIMO asks for 960, so the read fails. Just the
    // prefix is compared because the reader supplies the rest of the text.
    auto missing = load_mimo_mel_tensors(short_pack.reader(), MIMO);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("mimo-asr mel frontend could not read GGUF tensor 'audiotok.mel_window': "));
}

TEST(MimoLogMel, WindowLongerThanTheFftIsRefused) {
    // The pack chooses the window length: one above n_fft must fail the request, not the process.
    auto metadata = MIMO;
    metadata.win_length = metadata.n_fft + 64;
    auto pack = mimo_pack(std::vector<float>(metadata.win_length, 1.0f), metadata.win_length);
    auto frontend = load_mimo_mel_tensors(pack.reader(), metadata);
    // Loading succeeds because the tensor agrees with its metadata, 1024 values each; the conflict
    // with the 960-point FFT surfaces in mimo_logmel.
    ASSERT_TRUE(frontend);
    auto refused = mimo_logmel(std::vector<float>(2400, 0.1f), *frontend);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "mimo-asr mel frontend produced zero frames");
}

TEST(MimoMelQuote, PlanOverflowTexts) {
    auto huge = MIMO;
    // With 481 bins per filter, the largest size_t filter count overflows the filter product.
    huge.n_mels = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(quote_mimo_mel_plan(huge).error(), "mimo-asr mel filter quote overflowed");
    huge.n_mels = 1;
    huge.n_fft = 0;
    // One filter with a zero FFT length keeps the filter quote small, so the window is what
    // overflows: 2^62 floats of 4 bytes need 2^64 bytes.
    huge.win_length = std::size_t{1} << 62;
    EXPECT_EQ(quote_mimo_mel_plan(huge).error(), "mimo-asr mel plan quote overflowed");
}

TEST(MimoResampler, OutputLengths) {
    // Refusal maps to -1 so that it can't be confused with the valid length 0 of empty input.
    auto length = [](std::size_t n, std::uint32_t from, std::uint32_t to) -> long long {
        auto out = mimo_resampled_input(std::vector<float>(n, 0.25f), from, to);
        return out ? static_cast<long long>(out->size()) : -1;
    };
    // Input is cut into 4096-sample chunks and the last one is padded: 10000 samples fill 3
    // chunks, each giving 4096 * 3 / 2 = 6144 output samples.
    EXPECT_EQ(length(10000, 16000, 24000), 18432);
    // 48 kHz: a = 2, c = 1024, one 1024-sample output chunk half per 2048 input; 8 kHz: a = 1, c = 2048.
    EXPECT_EQ(length(10000, 48000, 24000), 1024 * 2 * 3);
    EXPECT_EQ(length(10000, 8000, 24000), 3 * 2048 * 2 * 3);
    EXPECT_EQ(length(8192, 16000, 24000), 6144 * 3);  // whole chunks still get a flushing chunk
    EXPECT_EQ(length(0, 16000, 24000), 0);
    // Rates whose a does not divide 2048 (24 kHz: a = 3, c = 683; 44.1 kHz: a = 147, c = 14) keep the
    // whole c-sized sub-chunks of the padded input: 12288 / 2049 = 5 and 12288 / 2058 = 5.
    EXPECT_EQ(length(10000, 24000, 16000), 5 * 683 * 2);
    EXPECT_EQ(length(10000, 44100, 24000), 5 * 14 * 80);
    EXPECT_EQ(length(10, 0, 24000), -1);
    EXPECT_EQ(length(10, 16000, 0), -1);
    // Rates whose sub-chunks would pass 2^21 samples are refused before any transform is planned: at
    // 1 Hz in, one sample would come out as 2^24 at 4096 Hz; a prime rate near 2^32 would take
    // transforms of 2^33 samples. The widest span the decoder passes still resamples.
    EXPECT_EQ(length(1, 1, 4096), -1);
    EXPECT_EQ(length(1, 4294967291u, 16000), -1);
    // One sample is padded to a full chunk of two 2048-sample halves, each growing 384 times to
    // 786432 samples, which stays below 2^21.
    EXPECT_EQ(length(1, 1000, 384000), 384 * 2048 * 2);

    std::vector<float> input{0.5f, -1.0f, 0.25f};
    // Equal rates return the input as it is, with no padding to a chunk and no delay.
    EXPECT_EQ(mimo_resampled_input(input, 16000, 16000), input);
    EXPECT_EQ(mimo_resampled_input({}, 16000, 16000), std::vector<float>{});
}

TEST(MimoResampler, SineMatchesTheAnalyticSignalAfterTheDelay) {
    struct Case {
        std::uint32_t from, to;
        double hz;
    } cases[] = {{16000, 24000, 440.0}, {48000, 24000, 440.0}, {8000, 24000, 1000.0}, {24000, 16000, 440.0}, {44100, 16000, 1000.0}};
    for (auto [from, to, hz] : cases) {
        const std::size_t n = 3 * from;
        std::vector<float> sine(n);
        for (std::size_t i = 0; i < n; ++i) sine[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / from));
        auto out = mimo_resampled_input(sine, from, to);
        ASSERT_TRUE(out) << from;
        // The delay is counted in output samples and depends on the chunk setup, so these
        // arguments must match those mimo_resampled_input uses, or the expected sine would be out
        // of phase.
        const double delay = audio_frontend::FftResampler::create(from, to, 4096, 2)->delay();
        // Skip the onset and the end, where the sine itself starts and stops.
        const std::size_t begin = static_cast<std::size_t>(delay) + to / 10;
        const std::size_t end = static_cast<std::size_t>(delay) + n * to / from - to / 10;
        double signal = 0.0, noise = 0.0;
        for (std::size_t j = begin; j < end; ++j) {
            const double t = (static_cast<double>(j) - delay) / to;
            const double expected = 0.5 * std::sin(2.0 * std::numbers::pi * hz * t);
            signal += expected * expected;
            noise += ((*out)[j] - expected) * ((*out)[j] - expected);
        }
        // 60 dB means the error power is at most one millionth of the signal power.
        EXPECT_GE(10.0 * std::log10(signal / noise), 60.0) << from << " -> " << to;
    }
}

}  // namespace
}  // namespace vestral::models::mimo_asr
