/*
 * Resolves the options a graph runner starts with from environment variables, two thread-local
 * values and the defaults a stage passes in. Provisional options come from the environment,
 * graph_runner_options applies the thread override, the Metal defaults and finally the execution
 * mode, and the stage presets then set context room and thread share. The override and the mode
 * act only on the thread that installed them, so they must be swapped in before options are
 * resolved there and restored afterwards.
 */
#include "ggml_runtime/runner_options.h"

#include <ggml-ext.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/env.h"
#include "common/text.h"

namespace vestral::ggml_runtime {

namespace {

// Each thread starts with no override and an unscoped mode; a newly started worker does not
// inherit its parent's values.
thread_local std::optional<uint64_t> t_thread_override;
thread_local NativeExecutionMode t_mode = NativeExecutionMode::Unscoped;

// Parsed and computed thread counts above this are refused, so an accepted count fits a signed
// 32-bit integer.
constexpr uint64_t kMaxInt = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// Text that is not valid UTF-8 reads as unset, while a value of only whitespace reads as an empty
// string, which callers can tell from unset. For example, "  8 " becomes "8".
std::optional<std::string> env_text(const char* name) {
    auto value = env_var(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    const char* ws = " \t\r\n\v\f";
    size_t b = value->find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return value->substr(b, value->find_last_not_of(ws) - b + 1);
}

// Accepts decimal digits with one optional leading plus: "+8" gives 8, while "", "-1", "8x", "0"
// and "2147483648" give none. The overflow checks keep a very long number from wrapping round to a
// plausible count.
std::optional<uint64_t> parse_thread_count(const std::string& text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    if (value < 1 || value > kMaxInt) return std::nullopt;
    return value;
}

uint64_t logical_processors() { return usable_processors(); }

GraphRunnerOptions provisional_options(GraphBackendKind kind) {
    GraphRunnerOptions o;
    o.cpu_threads = env_ggml_cpu_threads(kind, CpuThreadShare::Standard);
    o.context_bytes = 1048576;
    o.node_capacity = 4096;
    o.use_scheduler = env_ggml_use_scheduler();
    o.backend_kind = kind;
    return o;
}

}  // namespace

// Tests presence, not readability: a variable that holds no valid count still fixes the number,
// which then is the default env_ggml_cpu_threads falls back to.
bool cpu_threads_fixed() { return env_var("VESTRAL_GGML_CPU_THREADS").has_value() || t_thread_override.has_value(); }

void redefault_cpu_threads(GraphRunnerOptions& o, CpuThreadShare share) {
    // Uses the backend kind now in the options, which the execution mode may have changed since
    // the first count was computed.
    if (!cpu_threads_fixed()) o.cpu_threads = env_ggml_cpu_threads(o.backend_kind, share);
}

GraphRunnerOptions resolved_runner_options(GraphBackendKind kind, const MetalRunnerDefaults& metal) {
    return graph_runner_options(provisional_options(kind), metal);
}

GraphRunnerOptions placement_kept_runner_options(GraphBackendKind kind, const MetalRunnerDefaults& metal) {
    GraphRunnerOptions o = resolved_runner_options(kind, metal);
    // Only a CPU-only scope turns an accelerator kind into the CPU during resolution, so this
    // difference identifies it. Metal under that scope comes back as Metal with the scheduler off.
    if (kind != GraphBackendKind::Cpu && o.backend_kind == GraphBackendKind::Cpu) {
        o.backend_kind = kind;
        o.use_scheduler = false;
    }
    return o;
}

std::optional<uint64_t> swap_job_cpu_thread_override(std::optional<uint64_t> threads) {
    return std::exchange(t_thread_override, threads);
}

std::optional<uint64_t> job_cpu_thread_override() { return t_thread_override; }

uint64_t usable_processors() { return ggml_cpu_usable_count(); }

JobCpuThreadsGuard::JobCpuThreadsGuard(std::optional<uint64_t> requested) {
    // An absent or zero request installs nothing, so an enclosing guard's count stays in force.
    if (!requested || *requested == 0) return;
    // An unknown processor count is 0 and becomes a ceiling of 1, so the installed count is never
    // zero. A request for 16 with 8 usable processors installs 8.
    const uint64_t ceiling = std::max<uint64_t>(usable_processors(), 1);
    previous_ = swap_job_cpu_thread_override(std::min(*requested, ceiling));
    installed_ = true;
}

JobCpuThreadsGuard::~JobCpuThreadsGuard() {
    // The flag is needed because an empty previous_ is a valid value to restore. Guards must end
    // on the thread they began on, innermost first.
    if (installed_) swap_job_cpu_thread_override(previous_);
}

NativeExecutionMode swap_native_execution_mode(NativeExecutionMode mode) { return std::exchange(t_mode, mode); }
NativeExecutionMode current_native_execution_mode() { return t_mode; }

bool env_ggml_use_scheduler() {
    auto text = env_text("VESTRAL_GGML_USE_SCHEDULER");
    // On when unset, but graph_runner_options turns that default off again for accelerators.
    if (!text) return true;
    return parse_bool_switch(*text);
}

std::optional<uint64_t> default_cpu_threads(uint64_t n, GraphBackendKind kind, CpuThreadShare share) {
    if (n == 0) return std::nullopt;
    // Handled apart because a minimum of 2 would exceed a single processor.
    if (n < 2) return 1;
    uint64_t multiplier, divisor, minimum;
    if (kind == GraphBackendKind::Cpu) {
        // Multiplier, divisor and minimum per share, in the enumeration's order.
        static constexpr uint64_t table[3][3] = {{3, 4, 1}, {7, 8, 2}, {1, 2, 2}};
        // The share's numeric value picks the row, so reordering the enumeration without the table
        // would silently change the counts. With 8 processors, Standard gives 6, Wide 7 and Narrow
        // 4.
        const auto& row = table[static_cast<uint8_t>(share)];
        multiplier = row[0];
        divisor = row[1];
        minimum = row[2];
    } else {
        // With 12 processors beside a device, Wide gives 8 and the other shares 4.
        multiplier = share == CpuThreadShare::Wide ? 2 : 1;
        divisor = 3;
        minimum = 2;
    }
    uint64_t product;
    // Multiplying before dividing loses less to rounding: three quarters of 6 is 18 / 4 = 4, not
    // 3. A product that overflows is capped instead of wrapping.
    if (__builtin_mul_overflow(n, multiplier, &product)) product = std::numeric_limits<uint64_t>::max();
    uint64_t value = product / divisor;
    // The minimum cannot exceed n, which is at least 2 here. Wide on a CPU with 2 processors
    // computes 14 / 8 = 1 and is raised to 2.
    value = value < minimum ? minimum : std::min(value, n);
    if (value < 1 || value > kMaxInt) return std::nullopt;
    return value;
}

std::optional<uint64_t> env_ggml_cpu_threads(GraphBackendKind kind, CpuThreadShare share) {
    if (auto text = env_text("VESTRAL_GGML_CPU_THREADS")) {
        // An unreadable count is not an error; the computed default takes its place.
        if (auto parsed = parse_thread_count(*text)) return parsed;
    }
    return default_cpu_threads(logical_processors(), kind, share);
}

bool env_ggml_cpu_accelerator_whisper() {
    auto text = env_text("VESTRAL_GGML_CPU_ACCELERATOR");
    if (!text) return true;
    return !(*text == "0" || equals_ignore_ascii_case(*text, "off") || equals_ignore_ascii_case(*text, "none"));
}

GraphRunnerOptions graph_runner_options(GraphRunnerOptions o, const MetalRunnerDefaults& metal) {
    bool scheduler_present = env_var("VESTRAL_GGML_USE_SCHEDULER").has_value();
    bool fixed = cpu_threads_fixed();
    if (!scheduler_present && o.backend_kind != GraphBackendKind::Cpu) o.use_scheduler = false;
    // Applied after the environment's count was stored in the options, so a job's own count wins
    // over the variable.
    if (t_thread_override) o.cpu_threads = t_thread_override;
    if (o.backend_kind == GraphBackendKind::Metal) {
        if (!scheduler_present && metal.use_scheduler) o.use_scheduler = *metal.use_scheduler;
        if (!fixed && metal.cpu_threads) o.cpu_threads = metal.cpu_threads;
    }
    // The mode comes last so that it overrides both the environment and the stage's scheduler
    // choice. CpuOnly changes just the kind; the thread count and scheduler flag stay as resolved
    // for the original backend.
    switch (t_mode) {
        case NativeExecutionMode::CpuOnly: o.backend_kind = GraphBackendKind::Cpu; break;
        case NativeExecutionMode::FullDevice:
            if (o.backend_kind != GraphBackendKind::Cpu) o.use_scheduler = false;
            break;
        case NativeExecutionMode::Hybrid:
            if (o.backend_kind != GraphBackendKind::Cpu) o.use_scheduler = true;
            break;
        case NativeExecutionMode::Unscoped: break;
    }
    return o;
}

GraphRunnerOptions stage_runner_options(GraphBackendKind kind, uint64_t nodes, const MetalRunnerDefaults& metal, CpuThreadShare share,
                                        ScopedPlacement placement) {
    GraphRunnerOptions o = placement == ScopedPlacement::Kept ? placement_kept_runner_options(kind, metal) : resolved_runner_options(kind, metal);
    graph_context_bytes_stored(o, nodes);
    redefault_cpu_threads(o, share);
    return o;
}

GraphRunnerOptions wide_stage_runner_options(GraphBackendKind kind, uint64_t nodes, ScopedPlacement placement) {
    return stage_runner_options(kind, nodes, {.cpu_threads = 1, .use_scheduler = true}, CpuThreadShare::Wide, placement);
}

GraphRunnerOptions narrow_stage_runner_options(GraphBackendKind kind, uint64_t nodes, ScopedPlacement placement) {
    return stage_runner_options(kind, nodes, {.cpu_threads = 1}, CpuThreadShare::Narrow, placement);
}

std::expected<std::optional<GraphBackendKind>, std::string> env_ggml_backend() {
    auto text = env_text("VESTRAL_GGML_BACKEND");
    // Unset, blank and invalid UTF-8 values all mean no preference; only a readable, unknown word
    // is an error.
    if (!text || text->empty()) return std::nullopt;
    const std::string word = to_ascii_lower(*text);
    if (word == "cpu") return GraphBackendKind::Cpu;
    if (word == "metal") return GraphBackendKind::Metal;
    if (word == "gpu" || word == "cuda" || word == "hip" || word == "rocm" || word == "vulkan") return GraphBackendKind::Gpu;
    return std::unexpected("VESTRAL_GGML_BACKEND=" + *text +
                           " names no backend (cpu, metal, gpu, cuda, hip, rocm or vulkan); requests may run on every device");
}

}  // namespace vestral::ggml_runtime
