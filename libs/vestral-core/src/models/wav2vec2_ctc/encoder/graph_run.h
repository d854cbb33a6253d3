#pragma once
// What the encoder's graphs share: f32 inputs uploaded once the graph is placed, and the placing,
// compute and read-back of its outputs, each failure as the encoder's error.
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "ggml_runtime/graph_compute.h"
#include "models/wav2vec2_ctc/runtime/runtime.h"
#include "nn/labelled.h"

namespace vestral::models::wav2vec2_ctc {

// The epsilon of every norm of the encoder.
inline constexpr float kEncoderNormEpsilon = 1e-5f;

// An f32 input of the graph named `name`, its `values` queued on `io` for upload once placed.
ggml_tensor* upload_input(nn::GraphBuilder& b, ggml_runtime::GraphIo& io, std::initializer_list<std::uint64_t> dims, std::span<const float> values,
                          const char* name, const char* create_label, const char* mark_label, const char* upload_label);

// Opens a graph on the runtime's runner and builds it with `build`; then marks the outputs, places
// the graph with the allocator that reuses memory no longer read, checks the builder once,
// uploads the inputs, computes and reads every output back in order.
std::expected<std::vector<std::vector<float>>, Wav2Vec2CtcEncoderError> run_encoder_graph(Wav2Vec2CtcRuntime& rt,
                                                                                        const std::function<ggml_runtime::GraphIo(nn::GraphBuilder&)>& build);
// The same for a graph of one output, read into the front of `into`: a buffer the caller reuses
// chunk after chunk instead of a fresh allocation each.
std::expected<void, Wav2Vec2CtcEncoderError> run_encoder_graph_into(Wav2Vec2CtcRuntime& rt, const std::function<ggml_runtime::GraphIo(nn::GraphBuilder&)>& build,
                                                                    std::span<float> into);

}  // namespace vestral::models::wav2vec2_ctc
