/*
 * Holds samples either as a range of a shared vector or as a borrowed pointer, and turns request
 * audio into checked mono samples. Readers go through audio_samples_slice, which hides the two
 * forms. The mono conversion checks the rate first, then downmixes or clones, and inspects the
 * result last, so what it returns is in shared form and does not depend on the caller's memory.
 */
#include "audio/audio_buffer.h"

#include <algorithm>

#include "common/assert.h"

namespace vestral::audio {

AudioSamples AudioSamples::shared(std::vector<float> samples) {
    // Read before the move below, which leaves the vector without a size to rely on.
    auto size = samples.size();
    return shared_range(std::make_shared<const std::vector<float>>(std::move(samples)), 0, size);
}

AudioSamples AudioSamples::shared_range(std::shared_ptr<const std::vector<float>> vector, std::size_t start, std::size_t end) {
    VESTRAL_ASSERT(vector != nullptr && start <= end && end <= vector->size(), "audio samples range lies outside its vector");
    AudioSamples out;
    out.vector_ = std::move(vector);
    out.start_ = start;
    out.end_ = end;
    return out;
}

AudioSamples AudioSamples::borrowed(std::span<const float> samples) {
    AudioSamples out;
    out.borrowed_ = samples.data();
    out.end_ = samples.size();
    return out;
}

std::span<const float> audio_samples_slice(const AudioSamples& samples) {
    // In the borrowed form start_ stays 0, so end_ is simply the sample count.
    if (!samples.vector_) return {samples.borrowed_, samples.end_};
    VESTRAL_ASSERT(samples.start_ <= samples.end_ && samples.end_ <= samples.vector_->size(),
                   "audio samples range lies outside its vector");
    return std::span<const float>(*samples.vector_).subspan(samples.start_, samples.end_ - samples.start_);
}

AudioSamples clone_audio_samples(const AudioSamples& samples) {
    if (samples.is_shared()) return samples;
    auto view = audio_samples_slice(samples);
    return AudioSamples::shared(std::vector<float>(view.begin(), view.end()));
}

namespace {

std::vector<float> downmix(std::span<const float> samples, std::size_t channels) {
    std::vector<float> out;
    out.reserve((samples.size() + channels - 1) / channels);
    for (std::size_t start = 0; start < samples.size(); start += channels) {
        auto end = std::min(start + channels, samples.size());
        // Negative zero is the neutral start for a float sum: a group of only -0.0 samples stays
        // -0.0, where +0.0 would turn it positive.
        float sum = -0.0f;
        for (auto i = start; i < end; ++i) sum += samples[i];
        // A short last group is divided by its own size: five samples in two channels give three
        // outputs, the last being the fifth sample unchanged.
        out.push_back(sum / static_cast<float>(end - start));
    }
    return out;
}

}  // namespace

std::expected<AudioSamples, AudioError> audio_to_mono_at_rate(const AudioBuffer& buffer, std::uint32_t expected_rate) {
    if (buffer.sample_rate_hz != expected_rate) {
        return std::unexpected(AudioError{AudioError::Kind::SampleRateMismatch, buffer.sample_rate_hz, expected_rate});
    }
    // Channel counts 0 and 1 take the clone path, which also keeps downmix from dividing by zero.
    auto mono = buffer.channels > 1 ? AudioSamples::shared(downmix(audio_samples_slice(buffer.samples), buffer.channels))
                                    : clone_audio_samples(buffer.samples);
    auto view = audio_samples_slice(mono);
    if (view.empty()) return std::unexpected(AudioError{AudioError::Kind::Empty});
    if (has_non_finite_sample(view)) return std::unexpected(AudioError{AudioError::Kind::NonFinite});
    return mono;
}

std::optional<AudioBuffer> audio_tail_window(const AudioBuffer& buffer, std::size_t n) {
    const std::span<const float> all = audio_samples_slice(buffer.samples);
    if (all.size() <= n) return std::nullopt;
    const auto tail = all.last(n);
    // Rate and channel count are constants here, not read from `buffer`, so the input has to be 16
    // kHz mono already.
    return AudioBuffer{AudioSamples::shared(std::vector<float>(tail.begin(), tail.end())), 16000, 1};
}

}  // namespace vestral::audio
