/*
 * Keeps one utterance's 16 kHz samples as a sliding buffer: frames enter through the continuity
 * check, old audio is cut from the front, and decode windows are copied out as floats. Sample
 * counts and millisecond times are tied by 16 samples per millisecond, so a trim has to move
 * first_start_ms along with the samples.
 */
#include "streaming/audio_accumulator.h"

#include <algorithm>
#include <span>

#include "common/checked_math.h"

namespace vestral::streaming {

namespace {

constexpr uint64_t kSamplesPerMs = 16;

// Dividing by 32768 maps -32768 to exactly -1.0 and keeps 32767 just below 1.0.
audio::AudioBuffer to_buffer(std::span<const int16_t> samples) {
    std::vector<float> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), [](int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); });
    return {audio::AudioSamples::shared(std::move(out)), 16000, 1};
}

}  // namespace

WorkerStatus append_frame(StreamingAudioAccumulator& audio, const realtime::RealtimeAudioFrame& frame,
                          const WorkerIdentity& identity) {
    if (auto jump = realtime::accept_realtime_frame(audio, frame)) return std::unexpected(worker_error(identity, jump->message()));
    return {};
}

void trim_audio_before(StreamingAudioAccumulator& audio, uint64_t t_ms) {
    if (!audio.first_start_ms || *audio.first_start_ms >= t_ms) return;
    // From a start of 1000, trimming to 1500 drops 8000 samples, or all of them if fewer are held.
    // Saturation keeps a huge gap from wrapping to a small count.
    const uint64_t dropped = std::min<uint64_t>(audio.samples.size(), saturating_mul(t_ms - *audio.first_start_ms, kSamplesPerMs));
    audio.samples.erase(audio.samples.begin(), audio.samples.begin() + static_cast<std::ptrdiff_t>(dropped));
    if (audio.samples.empty()) {
        audio.first_start_ms.reset();
        return;
    }
    // Samples remain, so `dropped` was not capped and divides evenly: the new start is exactly
    // t_ms.
    audio.first_start_ms = checked_add(*audio.first_start_ms, dropped / kSamplesPerMs).value_or(UINT64_MAX);
}

audio::AudioBuffer tail_window(const StreamingAudioAccumulator& audio, uint64_t ms) {
    const uint64_t count = std::min<uint64_t>(audio.samples.size(), saturating_mul(ms, kSamplesPerMs));
    return to_buffer(std::span<const int16_t>(audio.samples).last(count));
}

audio::AudioBuffer held_audio_range(const StreamingAudioAccumulator& audio, size_t begin, size_t count) {
    // `begin + count` must lie within the held samples; subspan does not clip.
    return to_buffer(std::span<const int16_t>(audio.samples).subspan(begin, count));
}

std::vector<SampleRange> equal_windows(size_t held, uint64_t limit) {
    std::vector<SampleRange> out;
    if (held == 0 || limit == 0) return out;
    // Both divisions round up: 10 samples with a limit of 4 give 3 windows and a step of 4, cut as
    // 4, 4, 2.
    const uint64_t windows = held / limit + (held % limit != 0);
    const size_t step = static_cast<size_t>(held / windows + (held % windows != 0));
    for (size_t begin = 0; begin < held; begin += step) out.push_back({begin, std::min(step, held - begin)});
    return out;
}

audio::AudioBuffer warm_up_silence() { return {audio::AudioSamples::shared(std::vector<float>(16000, 0.0f)), 16000, 1}; }

AudioSpan held_audio_span(const StreamingAudioAccumulator& audio) {
    // After a trim that empties the buffer the start is absent, so the span begins at 0 while
    // next_start_ms still sets its end.
    const uint64_t start = audio.first_start_ms.value_or(0);
    return {start, audio.next_start_ms.value_or(start)};
}

}  // namespace vestral::streaming
