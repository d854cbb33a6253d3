/*
 * Collects compute counts and placement data into sinks, and writes timing lines to the trace
 * output. A thread-local list names the sinks that receive what the current thread records;
 * callers swap a list in, run their graphs, restore the previous list and then sum the sinks. Each
 * sink has its own mutex, held while it is updated or read. The timing functions share none of
 * this state.
 */
#include "ggml_runtime/execution_telemetry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "common/checked_math.h"
#include "common/utc_timestamp.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/trace_output.h"

namespace vestral::ggml_runtime {

namespace {

// Starts null on every thread, so a new worker records nothing until a list is installed on that
// thread.
thread_local TelemetryList t_telemetry;

void append_unique(std::vector<std::shared_ptr<TelemetrySink>>& out, const TelemetryList& list) {
    if (!list) return;
    for (const auto& sink : *list) {
        // Compares sinks by pointer. A sink reached through two lists must appear once, or each
        // compute would be counted in it twice.
        if (std::find(out.begin(), out.end(), sink) == out.end()) out.push_back(sink);
    }
}

TelemetryList to_list(std::vector<std::shared_ptr<TelemetrySink>> sinks) {
    // An empty union becomes null, so recording stops at its first check.
    if (sinks.empty()) return nullptr;
    return std::make_shared<const std::vector<std::shared_ptr<TelemetrySink>>>(std::move(sinks));
}

void merge_counts(std::map<std::string, uint64_t>& into, const std::map<std::string, uint64_t>& from) {
    for (const auto& [key, value] : from) into[key] = saturating_add(into[key], value);
}

// At most 16 distinct samples per backend.
void merge_samples(std::map<std::string, std::vector<PlacementSample>>& into,
                   const std::map<std::string, std::vector<PlacementSample>>& from) {
    for (const auto& [key, entries] : from) {
        auto& target = into[key];
        for (const auto& entry : entries) {
            // Leaves only the inner loop; the remaining backends are still merged. Entries that
            // come first win the 16 places.
            if (target.size() >= 16) break;
            if (std::find(target.begin(), target.end(), entry) == target.end()) target.push_back(entry);
        }
    }
}

std::chrono::steady_clock::time_point trace_start() {
    // Set by the first call and not at program start, so elapsed times count from the first trace
    // timestamp.
    static const auto start = std::chrono::steady_clock::now();
    return start;
}

}  // namespace

TelemetryList new_telemetry_sink() {
    auto sinks = std::make_shared<std::vector<std::shared_ptr<TelemetrySink>>>();
    sinks->push_back(std::make_shared<TelemetrySink>());
    return sinks;
}

TelemetryList chain_telemetry_sinks(const TelemetryList& inherited, const TelemetryList& a, const TelemetryList& b) {
    return union_request_telemetry_sinks({inherited, a, b});
}

TelemetryList union_request_telemetry_sinks(const std::vector<TelemetryList>& requests) {
    std::vector<std::shared_ptr<TelemetrySink>> out;
    for (const auto& list : requests) append_unique(out, list);
    return to_list(std::move(out));
}

// Hands back the previous list, which the caller keeps and later gives to
// execution_telemetry_restore on the same thread.
TelemetryList swap_execution_telemetry(TelemetryList list) { return std::exchange(t_telemetry, std::move(list)); }

void execution_telemetry_restore(TelemetryList saved) { t_telemetry = std::move(saved); }

TelemetrySummary collect_telemetry(const TelemetryList& list) {
    TelemetrySummary summary;
    if (!list) return summary;
    for (const auto& sink : *list) {
        // Sinks are locked one at a time, so the summary is consistent within a sink but is not a
        // single snapshot across them.
        std::lock_guard lock(sink->mutex);
        summary.direct_computes = saturating_add(summary.direct_computes, sink->direct_computes);
        summary.scheduler_computes = saturating_add(summary.scheduler_computes, sink->scheduler_computes);
        merge_counts(summary.count_map_a, sink->count_map_a);
        merge_counts(summary.count_map_b, sink->count_map_b);
        merge_counts(summary.count_map_c, sink->count_map_c);
        merge_samples(summary.sample_map, sink->sample_map);
    }
    return summary;
}

bool execution_telemetry_active() { return t_telemetry && !t_telemetry->empty(); }

void record_compute_telemetry(bool scheduler, uint64_t graph_key, const PlacementSummary& summary) {
    if (!t_telemetry) return;
    for (const auto& sink : *t_telemetry) {
        std::lock_guard lock(sink->mutex);
        uint64_t& counter = scheduler ? sink->scheduler_computes : sink->direct_computes;
        counter = saturating_add(counter, 1);
        // The compute counter above rises on every run, but a graph's placement is merged only on
        // its first run in this sink. Three computes of one graph add 3 to the counter and its
        // node counts once.
        if (!sink->attributed_graphs.insert(graph_key).second) continue;
        merge_counts(sink->count_map_a, summary.count_map_a);
        merge_counts(sink->count_map_b, summary.count_map_b);
        merge_counts(sink->count_map_c, summary.count_map_c);
        merge_samples(sink->sample_map, summary.sample_map);
    }
}

bool timing_trace_enabled() { return read_env_flag_trimmed("VESTRAL_TIMING"); }

std::string trace_timestamp() {
    // Taken before the clock is read again; within one expression the first call could read the
    // clock first and give a negative elapsed time.
    auto start = trace_start();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return fmt::format("[{} +{}ms]", format_utc_timestamp_ms(), elapsed);
}

void trace_timing_line(std::string_view component, std::string_view message) {
    write_trace_line(fmt::format("{} {}: {}", trace_timestamp(), component, message));
}

void timing_trace_stage(std::string_view component, std::string_view message) {
    if (timing_trace_enabled()) trace_timing_line(component, message);
}

// Writes without testing the timing flag, so callers decide. 1 second and 500000000 nanoseconds
// print as duration_ms=1500.000.
void timing_trace_line(std::string_view component, std::string_view stage, uint64_t seconds, uint32_t nanoseconds) {
    double ms = (static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9) * 1000.0;
    trace_timing_line(component, fmt::format("stage={} duration_ms={:.3f}", stage, ms));
}

}  // namespace vestral::ggml_runtime
