/*
 * Builds trace lines as text and hands them to the shared trace writer. A tracer carries a start
 * time and an enabled flag, both taken when it is created. The decode-loop and decode-step
 * functions pack their numbers into a detail string and go through emit_whisper_trace_line, which
 * drops the line when the flag is off. The matrix probe has its own formatter and takes no tracer.
 * Times come from the steady clock, so changes to the wall clock do not disturb them.
 */
#include "models/whisper/runtime/trace.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/env.h"
#include "common/unicode_trim.h"
#include "ggml_runtime/trace_output.h"

namespace vestral::models::whisper {

bool whisper_trace_enabled() {
    const auto value = env_var("VESTRAL_WHISPER_GGML_TRACE");
    if (!value) return false;
    // Trimming and ASCII lowercasing come before the comparison, so " OFF " turns tracing off,
    // while any other non-empty text, such as "1" or "2", turns it on.
    std::string text(trim_unicode_whitespace(*value));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return !(text.empty() || text == "0" || text == "no" || text == "off" || text == "false");
}

// The switch is read once here, so a later change of the variable does not affect a tracer already
// made.
WhisperTracer new_whisper_tracer() { return {std::chrono::steady_clock::now(), whisper_trace_enabled()}; }

std::uint64_t elapsed_ms(TraceInstant since) { return elapsed_us(since) / 1000u; }

std::uint64_t elapsed_us(TraceInstant since) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
    // A negative difference becomes 0 before the unsigned cast, which would otherwise wrap it to a
    // huge number. Division truncates: 1,999 ns gives 1 us.
    return ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count()) / 1000u;
}

// Shares last_ with lap_us, so either call ends the phase. The truncated part is not carried over:
// a lap of 1,900 us returns 1.
std::uint64_t TracePhases::lap_ms() { return lap_us() / 1000u; }

std::uint64_t TracePhases::lap_us() {
    const std::uint64_t us = elapsed_us(last_);
    last_ = std::chrono::steady_clock::now();
    return us;
}

std::string format_whisper_trace_line(const WhisperTracer& tracer, std::string_view stage, std::string_view event,
                                      std::string_view status, std::optional<TraceInstant> since,
                                      std::string_view detail) {
    std::string line = fmt::format("vestral_whisper_ggml_trace stage={} event={} status={} t_ms={}", stage, event,
                                   status, elapsed_ms(tracer.start));
    // t_ms counts from the tracer's start, dt_ms from the given instant; without one the field is
    // left out.
    if (since) line += fmt::format(" dt_ms={}", elapsed_ms(*since));
    if (!detail.empty()) {
        line += ' ';
        line += detail;
    }
    return line;
}

void emit_whisper_trace_line(const WhisperTracer& tracer, std::string_view stage, std::string_view event,
                             std::string_view status, std::optional<TraceInstant> since, std::string_view detail) {
    if (!tracer.enabled) return;
    ggml_runtime::write_trace_line(format_whisper_trace_line(tracer, stage, event, status, since, detail));
}

void trace_decode_loop_progress(const WhisperTracer& tracer, std::string_view event, std::uint64_t step_index,
                                std::uint64_t token_count, std::uint64_t completed_steps, TraceInstant loop_start) {
    // interval=16 is fixed text; the caller decides how often this runs, so the two must agree.
    emit_whisper_trace_line(tracer, "decode_loop", event, "ok", loop_start,
                            fmt::format("step_index={} token_count={} completed_steps={} interval=16", step_index,
                                        token_count, completed_steps));
}

void trace_decode_step_metrics(const WhisperTracer& tracer, bool ok, const DecodeStepMetrics& m,
                               TraceInstant loop_start) {
    emit_whisper_trace_line(
        tracer, "decode_step", "step_metrics", ok ? "ok" : "err", loop_start,
        fmt::format("step_index={} token_count={} plan_cache={} plan_cache_hit={} plan_cache_miss={} "
                    "plan_build_us={} decoder_graph_run_us={} logits_us={} total_us={}",
                    m.step_index, m.token_count, m.plan_cache_hit ? "hit" : "miss", m.plan_cache_hit ? 1 : 0,
                    m.plan_cache_hit ? 0 : 1, m.plan_build_us, m.decoder_graph_run_us, m.logits_us, m.total_us));
}

namespace {

std::string head_of(std::span<const float> values) {
    std::string out;
    for (std::size_t i = 0; i < values.size() && i < 12; ++i) {
        if (i) out += ',';
        out += fmt::format("{:.6f}", values[i]);
    }
    return out;
}

}  // namespace

std::string format_whisper_probe_line(std::string_view stage, std::string_view event, std::span<const float> values,
                                      std::uint64_t frames, std::uint64_t hidden) {
    const std::size_t count = static_cast<std::size_t>(frames * hidden);
    std::vector<float> hidden_major(count);
    // Transposes frame-major values to hidden-major. With frames=2 and hidden=3, frame 1's first
    // value moves from index 3 to 1 + 2*0 = 1. The values must hold at least frames * hidden
    // entries.
    for (std::uint64_t t = 0; t < frames; ++t) {
        for (std::uint64_t k = 0; k < hidden; ++k) hidden_major[t + frames * k] = values[t * hidden + k];
    }
    // An empty matrix prints infinite min and max but a mean of 0. A NaN fails both comparisons,
    // so it leaves min and max alone and shows up in mean_abs.
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity(), sum = 0;
    for (float v : hidden_major) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
        sum += std::fabs(v);
    }
    const float mean_abs = count == 0 ? 0.0f : sum / static_cast<float>(count);
    return fmt::format(
        "vestral_whisper_ggml_trace stage={} event={} status=ok frames={} hidden={} first_sequence_major={} "
        "first_hidden_major={} min={:.6f} max={:.6f} mean_abs={:.6f}",
        stage, event, frames, hidden, head_of(values.first(std::min(values.size(), count))), head_of(hidden_major), lo,
        hi, mean_abs);
}

// Writes without consulting the trace switch, so the decision to probe lies with the caller.
void trace_whisper_stage(std::string_view stage, std::string_view event, std::span<const float> values,
                         std::uint64_t frames, std::uint64_t hidden) {
    ggml_runtime::write_trace_line(format_whisper_probe_line(stage, event, values, frames, hidden));
}

}  // namespace vestral::models::whisper
