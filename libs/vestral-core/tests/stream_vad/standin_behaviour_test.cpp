// The embedded stand-in on synthetic speech: this proves the plumbing, not a detector's accuracy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "stream_vad_fixture.h"

namespace vestral::vad {
namespace {

// The samples of a 16-bit mono WAV file.
std::vector<int16_t> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The RIFF header takes 12 bytes; after it, each chunk has a 4-byte id, a 4-byte size and its
    // payload. The loop goes on only while a whole chunk header is left, so a missing or cut-off
    // file ends in an empty result.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = 0;
        std::memcpy(&size, &bytes[at + 4], 4);
        if (std::string(&bytes[at], 4) == "data") {
            // The stated size is limited to the bytes that are really there, and an odd last byte
            // is dropped. With 1001 bytes left and a larger stated size, 500 samples are read.
            std::vector<int16_t> out(std::min<std::size_t>(size, bytes.size() - at - 8) / 2);
            std::memcpy(out.data(), &bytes[at + 8], out.size() * 2);
            return out;
        }
        // Chunks are padded to an even length, and the padding is not part of the size: a 5-byte
        // payload moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

// An espeak-ng phrase at 16 kHz, or nothing when the tools are missing.
std::vector<int16_t> synthesise(const char* voice, int rate, int pitch, const char* text) {
    const auto dir = std::filesystem::temp_directory_path() / ("vestral-stream-vad-speech-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The phrase stands between single quotes in the shell command, so it cannot contain an
    // apostrophe. sox then brings the speech to 16 kHz, mono and 16 bit, the layout that read_wav
    // takes.
    const std::string cmd = fmt::format(
        "espeak-ng -v {} -s {} -p {} -w {}/raw.wav '{}' >/dev/null 2>&1 && sox {}/raw.wav -r 16000 -c 1 -b 16 "
        "{}/speech.wav >/dev/null 2>&1",
        voice, rate, pitch, dir.string(), text, dir.string(), dir.string());
    std::vector<int16_t> out;
    // A failure of either tool leaves the result empty, which the caller takes as the sign to
    // skip.
    if (std::system(cmd.c_str()) == 0) out = read_wav(dir / "speech.wav");
    std::filesystem::remove_all(dir);
    return out;
}

constexpr std::size_t kChunk = 320;  // 20 ms

// The probability after each 20 ms chunk.
std::vector<float> probabilities(const std::vector<int16_t>& audio) {
    auto rt = test::new_runtime(test::embedded_model());
    std::vector<float> out;
    // Samples that do not fill a last chunk are left out: 1000 samples give 3 chunks.
    for (std::size_t at = 0; at + kChunk <= audio.size(); at += kChunk) {
        auto step = stream_vad_streaming_step(rt, std::span(audio).subspan(at, kChunk));
        EXPECT_TRUE(step);
        // A failed step still adds an entry, so that index c goes on meaning chunk c.
        out.push_back(step ? step->probability : -1.0f);
    }
    return out;
}

// Covers first up to but not including last; the range must hold at least one chunk, or the
// division is by zero.
double mean(const std::vector<float>& p, std::size_t first, std::size_t last) {
    double sum = 0;
    for (std::size_t i = first; i < last; ++i) sum += p[i];
    return sum / static_cast<double>(last - first);
}

TEST(StreamVadStandIn, SpeechScoresHighAndSilenceLow) {
    const struct {
        const char* voice;
        int rate, pitch;
        const char* text;
    } phrases[] = {
        {"en-us", 175, 50, "Could you send the report to the office before noon tomorrow"},
        {"en-gb", 140, 30, "The children were playing by the water until it got dark"},
        {"de", 160, 70, "Wir treffen uns morgen um acht Uhr am Bahnhof"},
    };
    for (const auto& phrase : phrases) {
        const std::vector<int16_t> speech = synthesise(phrase.voice, phrase.rate, phrase.pitch, phrase.text);
        if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
        // One second of silence on both sides of the phrase.
        std::vector<int16_t> audio(16000, 0);
        audio.insert(audio.end(), speech.begin(), speech.end());
        audio.resize(audio.size() + 16000, 0);
        const std::vector<float> p = probabilities(audio);
        // The phrase's span: from its first to its last chunk with a clean level above -40 dBFS.
        std::size_t first = p.size(), last = 0;
        for (std::size_t c = 0; c < p.size(); ++c) {
            double energy = 0;
            for (std::size_t i = 0; i < kChunk; ++i) energy += std::pow(audio[c * kChunk + i] / 32768.0, 2);
            // The root mean square of the chunk at full scale 1.0; 0.01 is 10^(-40/20), that is
            // -40 dB.
            if (std::sqrt(energy / kChunk) > 0.01) {
                first = std::min(first, c);
                last = c;
            }
        }
        ASSERT_LT(first, last) << phrase.text;
        EXPECT_GT(mean(p, first, last + 1), 0.8) << phrase.text;
        EXPECT_LT(mean(p, 0, first), 0.2) << phrase.text;
        // 15 chunks of 20 ms give the score time to fall. The second of silence added at the end
        // is 50 chunks long, so enough of them remain to average.
        EXPECT_LT(mean(p, last + 15, p.size()), 0.2) << phrase.text;  // 300 ms after the phrase
    }
}

TEST(StreamVadStandIn, QuietWhiteNoiseScoresLow) {
    std::mt19937 rng(9);
    // A deviation of about 328 is far from the int16 limits, so the rounded samples need no
    // clamping.
    std::normal_distribution<double> g(0.0, 0.01 * 32768);  // -40 dBFS
    std::vector<int16_t> noise(3 * 16000);
    for (int16_t& v : noise) v = static_cast<int16_t>(std::lround(g(rng)));
    const std::vector<float> p = probabilities(noise);
    // The first 300 ms are left out, which leaves 135 of the 150 chunks.
    EXPECT_LT(mean(p, 15, p.size()), 0.2);
}

}  // namespace
}  // namespace vestral::vad
