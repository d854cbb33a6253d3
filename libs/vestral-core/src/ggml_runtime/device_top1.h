#pragma once
// Computes a decoder graph and reads its output back: the one i32 id of a device top-1 pick,
// checked against the vocabulary, or the vocabulary's logits.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "ggml_runtime/graph_compute.h"

namespace vestral::ggml_runtime {

struct DeviceTop1Readback {
    std::vector<float> logits;  // empty with a top-1 tensor
    std::optional<std::uint32_t> top1;
    std::optional<GraphLifecycleEvidence> evidence;
};

// `top1` chooses the form: the output is an i32 [1] argmax, else f32 [vocab_size] logits.
std::expected<DeviceTop1Readback, GgmlCpuGraphError> read_device_top1_token(RunnerGraph& graph, ggml_tensor* output, bool top1,
                                                                           std::uint64_t vocab_size);

}  // namespace vestral::ggml_runtime
