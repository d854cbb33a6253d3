/*
 * Gathers the settings a session starts from as plain structs with defaults, and declares checks
 * that return either the audio buffer those settings describe or a typed error.
 * RealtimeSessionError can hold a detector, buffer or audio frame error besides its own kinds, so
 * callers of the session functions handle one type. The fmt functions turn the errors into text.
 */
#pragma once
// The configuration a realtime session is created from, its checks and the session's errors.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "registry/audio_frame.h"

namespace vestral::realtime {

struct RealtimeVadOptions {
    uint32_t vad_frame_duration_ms = 20;
    uint32_t speech_start_ms = 200;
    uint32_t speech_stop_ms = 600;
    uint32_t hangover_ms = 320;
    float energy_threshold = 0.02f;
    bool stream_vad = false;
};

struct RealtimeBufferConfig {
    // The defaults fit together: a 30000 ms segment plus 200 ms of padding is 30200 ms, or 1510
    // frames of 20 ms, and at 320 samples a frame (16000 a second) 483200 samples. A change to one
    // means working out the others again.
    uint64_t max_buffered_frames = 1510;
    uint64_t max_buffered_samples = 483200;
    uint32_t frame_duration_ms = 20;
    uint32_t segment_padding_ms = 200;
};

struct RealtimeSessionConfig {
    std::string session_id;
    std::string model_id;
    std::string created_at;
    std::optional<std::string> first_tag;
    std::optional<std::string> second_tag;
    std::optional<uint32_t> max_segment_ms = 30000;
    std::optional<uint32_t> min_segment_ms = 10000;
    RealtimeVadOptions vad;
    // start_native_streaming_session overwrites this and channels from the limits before checking,
    // so values set by its caller have no effect.
    uint32_t sample_rate_hz = kRealtimeSampleRateHz;
    uint16_t channels = 1;
    RealtimeBufferConfig buffer;
    // Zero holds non-final updates back as pending text instead of sending them as events.
    uint8_t partial_results = 0;
    uint8_t second_output = 0;
    uint8_t third_output = 0;
};

struct RealtimeVadConfigError {
    enum class Kind : uint8_t { VadFrameDurationZero, SpeechStartZero, SpeechStopZero, EnergyThresholdOutOfRange };
    Kind kind;
    float energy_threshold = 0;
};

struct RealtimeBufferError {
    struct InvalidBufferConfig { std::string message; };
    struct BufferCapacityReached { uint64_t frames, frame_capacity, samples, sample_capacity; };
    std::variant<InvalidBufferConfig, BufferCapacityReached> kind;
};

// StopAudio leads from Running back to Configured, so those two can alternate; Closed and
// Cancelled are terminal.
enum class RealtimeSessionState : uint8_t { Created, Configured, Running, Closed, Cancelled };
std::string_view session_state_name(RealtimeSessionState state);

struct RealtimeSessionError {
    struct InvalidSessionConfig { std::string message; };
    struct SessionEnded {};
    struct InvalidTransition { std::string action; RealtimeSessionState state; };
    struct StreamVadUnavailable {};
    struct StreamVadFailed { std::string message; };
    std::variant<InvalidSessionConfig, RealtimeAudioFrameError, RealtimeVadConfigError, RealtimeBufferError, SessionEnded,
                 InvalidTransition, StreamVadUnavailable, StreamVadFailed>
        kind;
};

std::string fmt_realtime_vad_error(const RealtimeVadConfigError& error);
std::string fmt_realtime_buffer_error(const RealtimeBufferError& error);
std::string fmt_realtime_session_error(const RealtimeSessionError& error);

// The frames of the audio buffer; no operation of the sessions fills it yet, they only set it up and clear it.
struct RealtimeAudioBuffer {
    RealtimeBufferConfig limits;
    std::vector<RealtimeAudioFrame> frames;
    bool segment_open = false;
    void clear();
};

std::expected<RealtimeAudioBuffer, RealtimeBufferError> check_realtime_buffer_config(const RealtimeBufferConfig& config);
// The first failing rule; the buffer the limits describe otherwise.
std::expected<RealtimeAudioBuffer, RealtimeSessionError> check_realtime_session_config(const RealtimeSessionConfig& config);

}  // namespace vestral::realtime
