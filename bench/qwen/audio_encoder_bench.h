#pragma once
// The Qwen3-ASR audio encoder's benchmarks, registered beside the decoder's.
#include "../ggml/machine.h"
#include "models/qwen/frontend.h"

namespace vestral {

void register_qwen_audio_encoder_benchmarks(const bench::Machine& machine, bool smoke, int iterations);

// One encoder pass over `features` (the bench's mel count) on `threads`, in seconds; the runner
// for a thread count is made on its first pass.
double qwen_audio_encoder_pass_seconds(const models::qwen::QwenLogMel& features, int threads);

}  // namespace vestral
