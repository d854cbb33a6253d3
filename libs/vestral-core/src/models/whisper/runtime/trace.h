#pragma once
// Machine-readable progress lines of a Whisper request on standard error: stage start and end
// lines through the request's tracer, the decode loop's step lines, and the matrix probe line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vestral::models::whisper {

using TraceInstant = std::chrono::steady_clock::time_point;

struct WhisperTracer {
    TraceInstant start = std::chrono::steady_clock::now();
    bool enabled = false;
};

// VESTRAL_WHISPER_GGML_TRACE: off when unset, empty, "0", "no", "off" or "false" (trimmed, any case).
bool whisper_trace_enabled();
WhisperTracer new_whisper_tracer();
// Whole milliseconds, or microseconds, elapsed since `since`.
std::uint64_t elapsed_ms(TraceInstant since);
std::uint64_t elapsed_us(TraceInstant since);

// The lengths of a run's consecutive phases: a lap ends the phase begun at the last lap, or at the start.
class TracePhases {
public:
    TraceInstant start() const { return start_; }
    std::uint64_t lap_ms();
    std::uint64_t lap_us();

private:
    TraceInstant start_ = std::chrono::steady_clock::now();
    TraceInstant last_ = start_;
};

std::string format_whisper_trace_line(const WhisperTracer& tracer, std::string_view stage, std::string_view event,
                                      std::string_view status, std::optional<TraceInstant> since,
                                      std::string_view detail);
void emit_whisper_trace_line(const WhisperTracer& tracer, std::string_view stage, std::string_view event,
                             std::string_view status, std::optional<TraceInstant> since = std::nullopt,
                             std::string_view detail = {});

// Start line, operation, end line ("ok" or "err" by the result); the result passes unchanged.
template <class Op>
auto run_traced_stage(const WhisperTracer& tracer, std::string_view stage, Op&& operation) {
    emit_whisper_trace_line(tracer, stage, "start", "na");
    const TraceInstant begin = std::chrono::steady_clock::now();
    auto result = operation();
    emit_whisper_trace_line(tracer, stage, "end", result ? "ok" : "err", begin);
    return result;
}

void trace_decode_loop_progress(const WhisperTracer& tracer, std::string_view event, std::uint64_t step_index,
                                std::uint64_t token_count, std::uint64_t completed_steps, TraceInstant loop_start);

struct DecodeStepMetrics {
    std::uint64_t step_index = 0;
    std::uint64_t token_count = 0;
    bool plan_cache_hit = false;
    // Microseconds: a step takes a few milliseconds, so whole ones could not split it into graph and host time.
    std::uint64_t plan_build_us = 0;
    std::uint64_t decoder_graph_run_us = 0;
    std::uint64_t logits_us = 0;
    std::uint64_t total_us = 0;
};
void trace_decode_step_metrics(const WhisperTracer& tracer, bool ok, const DecodeStepMetrics& metrics,
                               TraceInstant loop_start);

// The summary line of a frames x hidden matrix stored frame-major.
std::string format_whisper_probe_line(std::string_view stage, std::string_view event, std::span<const float> values,
                                      std::uint64_t frames, std::uint64_t hidden);
void trace_whisper_stage(std::string_view stage, std::string_view event, std::span<const float> values,
                         std::uint64_t frames, std::uint64_t hidden);

}  // namespace vestral::models::whisper
