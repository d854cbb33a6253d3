#pragma once
// The audio an enrolment takes: the WAV of a recorded sample, walked under the same rules the
// front end checks it with (so that the kernel takes every file the front end sends), and the
// stretches of a longer recording that hold the person's voice.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::voice_id {

inline constexpr unsigned kEnrolmentSampleRate = 16000;
inline constexpr std::size_t kMinEnrolmentWavDataBytes = 320'000;  // 10 s of 16 kHz PCM16
// The most audio an enrolment hears: a signature is as steady after that, and a file of many
// hours, held whole, would take gigabytes.
inline constexpr double kMaxEnrolmentSeconds = 600;

struct AudioRefusal {
    unsigned status;  // 400 not a WAV, 415 another sample format, 422 too short
    std::string text;
};

// RIFF/WAVE, PCM format 1, one channel, 16 kHz, 16 bits, at least 10 s: the samples in [-1, 1) of
// its first kMaxEnrolmentSeconds.
std::expected<std::vector<float>, AudioRefusal> read_enrolment_wav(std::string_view bytes);

struct Interval {
    double start = 0;
    double end = 0;
};

// The asked stretches sorted, merged where they overlap and cut to the audio, then to the earliest
// kMaxEnrolmentSeconds of them; none asked means all of it. A stretch that starts at or after the
// end of the audio is refused.
std::expected<std::vector<Interval>, std::string> enrolment_intervals(std::span<const Interval> asked, double seconds);

}  // namespace vestral::voice_id
