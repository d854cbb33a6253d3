#pragma once
// The runner options of FireRed AED's encoder and decoder, which the unified lane's check asks
// for as well.
#include "ggml_runtime/runner_options.h"

namespace vestral::models::firered_aed {

inline ggml_runtime::GraphRunnerOptions firered_aed_encoder_runner_options(ggml_runtime::GraphBackendKind placement) {
    return ggml_runtime::wide_stage_runner_options(placement, 32768);
}

inline ggml_runtime::GraphRunnerOptions firered_aed_decoder_runner_options(ggml_runtime::GraphBackendKind placement) {
    return ggml_runtime::narrow_stage_runner_options(placement, 8192);
}

}  // namespace vestral::models::firered_aed
