#pragma once
// Request audio on its way into the front ends: f32 samples with their rate and channel count.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vestral::audio {

// Either a range of a shared, immutable vector (copies add a reference) or samples the caller
// owns and keeps alive for as long as this value is used.
class AudioSamples {
public:
    static AudioSamples shared(std::vector<float> samples);
    static AudioSamples shared_range(std::shared_ptr<const std::vector<float>> vector, std::size_t start, std::size_t end);
    static AudioSamples borrowed(std::span<const float> samples);

    bool is_shared() const { return vector_ != nullptr; }
    const std::shared_ptr<const std::vector<float>>& shared_vector() const { return vector_; }

private:
    friend std::span<const float> audio_samples_slice(const AudioSamples& samples);
    std::shared_ptr<const std::vector<float>> vector_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    const float* borrowed_ = nullptr;
};

std::span<const float> audio_samples_slice(const AudioSamples& samples);

// Shared form of the same samples: a shared buffer only gains a reference, a borrowed one is copied.
AudioSamples clone_audio_samples(const AudioSamples& samples);

struct AudioBuffer {
    AudioSamples samples;
    std::uint32_t sample_rate_hz = 0;
    std::uint16_t channels = 1;  // 0 and 1 both mean mono; more are interleaved
};

struct AudioError {
    enum class Kind : std::uint8_t { SampleRateMismatch, Empty, NonFinite };
    Kind kind;
    std::uint32_t got = 0;       // SampleRateMismatch
    std::uint32_t expected = 0;  // SampleRateMismatch
};

// Mono samples at the expected rate: several channels are averaged group by group.
std::expected<AudioSamples, AudioError> audio_to_mono_at_rate(const AudioBuffer& buffer, std::uint32_t expected_rate);

// The last n samples as a new 16 kHz mono buffer; nothing when the buffer holds n or fewer.
std::optional<AudioBuffer> audio_tail_window(const AudioBuffer& buffer, std::size_t n);

// True when the value's exponent bits are all set (NaN or an infinity).
inline bool is_non_finite_sample(float value) {
    return (std::bit_cast<std::uint32_t>(value) & 0x7f800000u) == 0x7f800000u;
}

// Whether any of the samples is NaN or an infinity. The whole span is read in sixteen lanes with
// no early exit, which the compiler turns into vector code: a search that stops at the first hit
// takes one sample at a time, four times as long over a 30 s window, and the audio is checked
// several times a request.
inline bool has_non_finite_sample(std::span<const float> samples) {
    constexpr std::size_t lanes = 16;
    std::uint32_t hits[lanes] = {};
    const std::size_t whole = samples.size() / lanes * lanes;
    for (std::size_t i = 0; i < whole; i += lanes) {
        for (std::size_t j = 0; j < lanes; ++j) hits[j] |= is_non_finite_sample(samples[i + j]);
    }
    std::uint32_t hit = 0;
    for (std::uint32_t h : hits) hit |= h;
    for (std::size_t i = whole; i < samples.size(); ++i) hit |= is_non_finite_sample(samples[i]);
    return hit != 0;
}

}  // namespace vestral::audio
