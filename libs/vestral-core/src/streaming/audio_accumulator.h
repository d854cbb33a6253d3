#pragma once
// The audio of the current utterance, kept as PCM16 and converted to floats only for the
// window being decoded.
#include <cstdint>
#include <vector>

#include "audio/audio_buffer.h"
#include "registry/audio_frame.h"
#include "registry/decode_worker.h"

namespace vestral::streaming {

using StreamingAudioAccumulator = realtime::RealtimeFrameContinuity;

WorkerStatus append_frame(StreamingAudioAccumulator& audio, const realtime::RealtimeAudioFrame& frame,
                          const WorkerIdentity& identity);

// Drops the audio before t_ms; the time line (next_seq, next_start_ms) is never touched.
void trim_audio_before(StreamingAudioAccumulator& audio, uint64_t t_ms);

// The last ms of audio (all of it when shorter) as a 16 kHz mono buffer.
audio::AudioBuffer tail_window(const StreamingAudioAccumulator& audio, uint64_t ms);

// `count` held samples from `begin` on as a 16 kHz mono buffer.
audio::AudioBuffer held_audio_range(const StreamingAudioAccumulator& audio, size_t begin, size_t count);

// `held` samples cut into the fewest windows of at most `limit` samples, all as long as the
// first but the last (shorter by less than one sample a window): none of them short.
struct SampleRange {
    size_t begin = 0;
    size_t count = 0;
    bool operator==(const SampleRange&) const = default;
};
std::vector<SampleRange> equal_windows(size_t held, uint64_t limit);

// One second of silence, what a warm-up decodes.
audio::AudioBuffer warm_up_silence();

// Audio time from first_start_ms (0 when absent) to next_start_ms (the start when absent).
struct AudioSpan {
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
};
AudioSpan held_audio_span(const StreamingAudioAccumulator& audio);

}  // namespace vestral::streaming
