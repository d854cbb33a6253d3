#pragma once
// Execution telemetry (per-step compute counts and node attribution, added to every sink of the
// thread's list) and the timing trace lines on the standard error stream.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace vestral::ggml_runtime {

using PlacementSample = std::tuple<std::string, std::string, uint64_t>;  // tensor name, op, bytes

// Where one graph's nodes were placed, by backend name ("<unassigned>" for scheduler nodes
// without a backend): node counts (a), their bytes (b), compute nodes (c, no views or reshapes)
// and up to 16 compute nodes the scheduler put elsewhere than the runner's main backend.
struct PlacementSummary {
    std::map<std::string, uint64_t> count_map_a, count_map_b, count_map_c;
    std::map<std::string, std::vector<PlacementSample>> sample_map;
};

struct TelemetrySink {
    std::mutex mutex;
    std::unordered_set<uint64_t> attributed_graphs;
    uint64_t direct_computes = 0;
    uint64_t scheduler_computes = 0;
    std::map<std::string, uint64_t> count_map_a, count_map_b, count_map_c;
    std::map<std::string, std::vector<PlacementSample>> sample_map;
};

using TelemetryList = std::shared_ptr<const std::vector<std::shared_ptr<TelemetrySink>>>;

struct TelemetrySummary {
    uint64_t direct_computes = 0;
    uint64_t scheduler_computes = 0;
    std::map<std::string, uint64_t> count_map_a, count_map_b, count_map_c;
    std::map<std::string, std::vector<std::tuple<std::string, std::string, uint64_t>>> sample_map;
};

TelemetryList new_telemetry_sink();
TelemetryList chain_telemetry_sinks(const TelemetryList& inherited, const TelemetryList& a, const TelemetryList& b);
TelemetryList union_request_telemetry_sinks(const std::vector<TelemetryList>& requests);
TelemetryList swap_execution_telemetry(TelemetryList list);
void execution_telemetry_restore(TelemetryList saved);
TelemetrySummary collect_telemetry(const TelemetryList& list);

// Whether the thread has telemetry sinks to report computes to.
bool execution_telemetry_active();
// Called by the compute path before every compute: counts it, and merges the graph's placement
// summary into every sink once per graph key.
void record_compute_telemetry(bool scheduler, uint64_t graph_key, const PlacementSummary& summary);

bool timing_trace_enabled();
std::string trace_timestamp();
void timing_trace_stage(std::string_view component, std::string_view message);
void trace_timing_line(std::string_view component, std::string_view message);
void timing_trace_line(std::string_view component, std::string_view stage, uint64_t seconds, uint32_t nanoseconds);

}  // namespace vestral::ggml_runtime
