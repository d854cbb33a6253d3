#pragma once
// The Qwen serve batch's benchmarks, registered beside the decoder's.
#include <functional>

#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral {

// `load` builds the benchmark's decoder on the given backend class.
void register_qwen_serve_batch_benchmarks(bool smoke, std::function<models::qwen_decoder::QwenDecoderRuntime(ggml_runtime::GraphBackendKind)> load);

}  // namespace vestral
