#pragma once
// A run of graph-side checks that answers with the first refusal (see common/first_failure.h).
#include <string>

#include "common/first_failure.h"
#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/graph_error.h"

namespace vestral::ggml_runtime {

using GraphRun = FirstFailure<GgmlCpuGraphError>;

// Keeps the unsupported-input refusal `reason` when `failed`; the error is built only when it is kept.
inline void refuse_unsupported_if(GraphRun& run, bool failed, const char* reason) {
    run.refuse_if(failed, [reason] { return graph_error::unsupported(reason); });
}

// A failure told as text, as an unsupported-input refusal (to map a step's failure with).
inline GgmlCpuGraphError as_unsupported(std::string text) { return graph_error::unsupported(std::move(text)); }

// A builder's failure without its step label, for callers that see the graph error alone.
inline GgmlCpuGraphError without_label(LabelledGraphError error) { return std::move(error.error); }

}  // namespace vestral::ggml_runtime
