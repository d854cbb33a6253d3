#pragma once
// One diagnostic line on the standard error stream, written with a single call so lines from
// different threads do not interleave. A failed write is ignored: diagnostics never end a job.
#include <string_view>

namespace vestral::ggml_runtime {

void write_trace_line(std::string_view line);

}  // namespace vestral::ggml_runtime
