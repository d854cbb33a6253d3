#pragma once
// Request audio at the edges of length and content, for a family's whole request: each case is
// either refused in the family's own words or transcribed, never a crash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vestral::testing {

struct EdgeAudio {
    std::string name;
    std::vector<float> samples;
};

// A second of 16 kHz audio whose sample i is value(i).
inline std::vector<float> edge_second(const std::function<float(std::size_t)>& value) {
    std::vector<float> out(16000);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = value(i);
    return out;
}

// The content cases: a second each of silence, a full-scale 250 Hz square wave, samples at
// +-1e30, subnormal samples, and speech-like level with one NaN or one infinity in it.
inline std::vector<EdgeAudio> edge_content_cases() {
    const auto square = [](float level) { return [level](std::size_t i) { return (i / 32) % 2 == 0 ? level : -level; }; };
    const auto with = [](float bad) {
        auto s = edge_second([](std::size_t i) { return 0.1f * std::sin(0.05f * static_cast<float>(i)); });
        s[4000] = bad;
        return s;
    };
    return {{"zeros", edge_second([](std::size_t) { return 0.0f; })},
            {"square", edge_second(square(1.0f))},
            {"huge", edge_second(square(1e30f))},
            {"subnormal", edge_second(square(std::numeric_limits<float>::denorm_min() * 3))},
            {"nan", with(std::numeric_limits<float>::quiet_NaN())},
            {"inf", with(std::numeric_limits<float>::infinity())}};
}

// Tone of n samples: the length cases use it so that only the length is at the edge.
inline std::vector<float> edge_tone(std::size_t n) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.3f * std::sin(0.1f * static_cast<float>(i));
    return out;
}

// What a request made of the samples: its text, or "refused: " and the error's text.
template <class Transcribe>
std::string edge_outcome(Transcribe&& transcribe, std::vector<float> samples) {
    auto result = transcribe(std::move(samples));
    if (!result) return "refused: " + result.error().to_string();
    return "text: " + result->text;
}

// Every content case through `transcribe`: the NaN and the infinity are refused with `refusal`,
// and so is "huge" where `huge_refused` (a front end whose energies would overflow), the rest
// are transcribed.
template <class Transcribe>
void expect_edge_content(Transcribe&& transcribe, const std::string& refusal, bool huge_refused = false) {
    for (auto& c : edge_content_cases()) {
        const bool bad = c.name == "nan" || c.name == "inf" || (huge_refused && c.name == "huge");
        const std::string outcome = edge_outcome(transcribe, std::move(c.samples));
        if (bad) {
            EXPECT_EQ(outcome, "refused: " + refusal) << c.name;
        } else {
            EXPECT_TRUE(outcome.starts_with("text: ")) << c.name << ": " << outcome;
        }
    }
}

}  // namespace vestral::testing
