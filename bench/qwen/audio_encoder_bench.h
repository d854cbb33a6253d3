#pragma once
// The Qwen3-ASR audio encoder's benchmarks, registered beside the decoder's.
#include "../ggml/machine.h"

namespace vestral {

void register_qwen_audio_encoder_benchmarks(const bench::Machine& machine, bool smoke, int iterations);

}  // namespace vestral
