// The embedded detector on synthetic speech whose texts it was not trained on: speech is detected,
// silence and steady noise are not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "stream_vad_fixture.h"
#include "test_support.h"

namespace vestral::vad {
namespace {

// The samples of a 16-bit mono WAV file.
std::vector<int16_t> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = 0;
        std::memcpy(&size, &bytes[at + 4], 4);
        if (std::string(&bytes[at], 4) == "data") {
            std::vector<int16_t> out(std::min<std::size_t>(size, bytes.size() - at - 8) / 2);
            std::memcpy(out.data(), &bytes[at + 8], out.size() * 2);
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// An espeak-ng phrase at 16 kHz, or nothing when the tools are missing.
std::vector<int16_t> synthesise(const char* voice, int rate, int pitch, const char* text) {
    const auto dir = std::filesystem::temp_directory_path() / ("vestral-stream-vad-speech-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string cmd = fmt::format(
        "espeak-ng -v {} -s {} -p {} -w {}/raw.wav '{}' >/dev/null 2>&1 && sox {}/raw.wav -r 16000 -c 1 -b 16 "
        "{}/speech.wav >/dev/null 2>&1",
        voice, rate, pitch, dir.string(), text, dir.string(), dir.string());
    std::vector<int16_t> out;
    if (std::system(cmd.c_str()) == 0) out = read_wav(dir / "speech.wav");
    std::filesystem::remove_all(dir);
    return out;
}

constexpr std::size_t kChunk = 320;  // 20 ms

// The probability after each 20 ms chunk.
std::vector<float> probabilities(const std::vector<int16_t>& audio) {
    auto rt = test::new_runtime(test::embedded_model());
    std::vector<float> out;
    for (std::size_t at = 0; at + kChunk <= audio.size(); at += kChunk) {
        auto step = stream_vad_streaming_step(rt, std::span(audio).subspan(at, kChunk));
        EXPECT_TRUE(step);
        out.push_back(step ? step->probability : -1.0f);
    }
    return out;
}

double mean(const std::vector<float>& p, std::size_t first, std::size_t last) {
    double sum = 0;
    for (std::size_t i = first; i < last; ++i) sum += p[i];
    return sum / static_cast<double>(last - first);
}

// Seeded white noise at an RMS level.
std::vector<int16_t> white_noise(std::size_t n, double rms, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, rms * 32768);
    std::vector<int16_t> out(n);
    for (int16_t& v : out) v = static_cast<int16_t>(std::clamp(std::lround(g(rng)), -32768l, 32767l));
    return out;
}

// Mains hum: 50 Hz and its harmonics, all of its energy in the lowest mel bands.
std::vector<int16_t> hum(std::size_t n, double amplitude) {
    std::vector<int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        double v = 0;
        for (int h : {1, 2, 3}) v += std::sin(2 * M_PI * 50.0 * h * t) / h;
        out[i] = static_cast<int16_t>(std::lround(amplitude * 32768 * v / 1.84));
    }
    return out;
}

TEST(StreamVadEmbedded, SpeechScoresHighAndTheQuietAroundItLow) {
    const struct {
        const char* voice;
        int rate, pitch;
        const char* text;
        double noise_rms;  // white noise under the whole clip; 0 leaves digital silence
    } phrases[] = {
        {"en-us", 175, 50, "Could you send the report to the office before noon tomorrow", 0.0},
        {"en-gb", 140, 30, "The children were playing by the water until it got dark", 0.003},
        {"de", 160, 70, "Wir treffen uns morgen um acht Uhr am Bahnhof", 0.0},
        {"es-419", 190, 40, "La reunión empieza a las nueve en la sala grande", 0.003},
    };
    for (const auto& phrase : phrases) {
        const std::vector<int16_t> speech = synthesise(phrase.voice, phrase.rate, phrase.pitch, phrase.text);
        if (speech.empty()) {
            vestral::testing::missing_reference_tool("espeak-ng and sox");
            GTEST_SKIP() << "espeak-ng or sox is not installed";
        }
        // One second of quiet on both sides of the phrase.
        std::vector<int16_t> audio(16000, 0);
        audio.insert(audio.end(), speech.begin(), speech.end());
        audio.resize(audio.size() + 16000, 0);
        // The phrase's span: from its first to its last chunk with a clean level above -40 dBFS.
        std::size_t first = audio.size(), last = 0;
        for (std::size_t c = 0; (c + 1) * kChunk <= audio.size(); ++c) {
            double energy = 0;
            for (std::size_t i = 0; i < kChunk; ++i) energy += std::pow(audio[c * kChunk + i] / 32768.0, 2);
            if (std::sqrt(energy / kChunk) > 0.01) {
                first = std::min(first, c);
                last = c;
            }
        }
        if (phrase.noise_rms > 0) {
            const std::vector<int16_t> noise = white_noise(audio.size(), phrase.noise_rms, 5);
            for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<int16_t>(std::clamp(audio[i] + noise[i], -32768, 32767));
        }
        const std::vector<float> p = probabilities(audio);
        ASSERT_LT(first, last) << phrase.text;
        EXPECT_GT(mean(p, first, last + 1), 0.8) << phrase.text;
        EXPECT_LT(mean(p, 0, first), 0.2) << phrase.text;
        EXPECT_LT(mean(p, last + 15, p.size()), 0.2) << phrase.text;  // 300 ms after the phrase
    }
}

TEST(StreamVadEmbedded, QuietWhiteNoiseScoresLow) {
    const std::vector<float> p = probabilities(white_noise(3 * 16000, 0.01, 9));  // -40 dBFS
    EXPECT_LT(mean(p, 15, p.size()), 0.2);
}

// Loud steady noise, also where its energy lies in the low bands as voiced speech's does, is never
// taken for speech.
TEST(StreamVadEmbedded, LoudSteadyNoiseIsNotSpeech) {
    const struct {
        const char* name;
        std::vector<int16_t> audio;
    } cases[] = {
        {"white noise at -25 dBFS", white_noise(3 * 16000, 0.056, 10)},
        {"mains hum at -24 dBFS", hum(3 * 16000, 0.14)},
    };
    for (const auto& c : cases) {
        const std::vector<float> p = probabilities(c.audio);
        EXPECT_EQ(std::count_if(p.begin() + 15, p.end(), [](float v) { return v > 0.5f; }), 0) << c.name;
    }
}

}  // namespace
}  // namespace vestral::vad
