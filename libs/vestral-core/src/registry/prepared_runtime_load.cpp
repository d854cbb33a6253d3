/*
 * Holds the non-template helpers behind the load templates: the content id test that chooses
 * between cached and one-off loading, and the trace output for loads, throws and measurement
 * failures.
 */
#include "registry/prepared_runtime_load.h"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "ggml_runtime/execution_telemetry.h"

namespace vestral::registry {

bool is_cacheable_content_id(std::string_view content_id) {
    constexpr std::array<std::string_view, 3> kPrefixes{"sha256:", "test:", "verified:"};
    for (std::string_view prefix : kPrefixes) {
        // The prefix alone decides: a bare "test:" passes, while "SHA256:ab" does not.
        if (content_id.starts_with(prefix)) return true;
    }
    return false;
}

namespace prepared_runtime_detail {

namespace {

// Rethrows the current exception to sort it by type, so it must be called while a catch handler is
// active; with no exception in flight the bare throw ends the process through std::terminate.
std::string_view in_flight_payload_class() {
    try {
        throw;
    } catch (const std::exception&) {
        return "string";
    } catch (const std::string&) {
        return "string";
    } catch (const char*) {
        return "string";
    } catch (...) {
        return "non-string";
    }
}

}  // namespace

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void write_load_line(std::string_view content_id, double ms, uint64_t admitted_bytes, std::string_view suffix) {
    // The suffix is appended with no separator, so a non-empty one must bring its own leading
    // space.
    ggml_runtime::trace_timing_line(
        "model_pack_load",
        fmt::format("pack_content_id={} duration_ms={:.3f} admitted_requested_bytes={}{}", content_id, ms, admitted_bytes, suffix));
}

void write_panic_line(std::string_view content_id, double ms, std::string_view suffix) {
    ggml_runtime::trace_timing_line("model_pack_load_panicked",
                                    fmt::format("pack_content_id={} duration_ms={:.3f} panic_payload={}{}", content_id, ms,
                                                in_flight_payload_class(), suffix));
}

void note_measure_failure(const std::string& text) { ggml_runtime::note_stage_failure(text, kPreparedRuntimeMeasureStage); }

}  // namespace prepared_runtime_detail

}  // namespace vestral::registry
