#pragma once
// The runner options FunASR-Nano's encoder and adapter start from, which the unified lane's check
// reads as well: a CPU-only scope keeps an accelerator placement, unscheduled.
#include "ggml_runtime/runner_options.h"

namespace vestral::models::funasr_nano {

inline ggml_runtime::GraphRunnerOptions funasr_nano_stage_runner_options(ggml_runtime::GraphBackendKind placement) {
    return ggml_runtime::placement_kept_runner_options(placement, {});
}

}  // namespace vestral::models::funasr_nano
