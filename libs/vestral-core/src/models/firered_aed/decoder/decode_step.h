#pragma once
// One FireRed AED decoder step: the history's new tokens embedded (× √d, plus the stored position
// rows), every block over the resident self-KV and the request's cross-KV, the tail norm and the
// output projection of the last position, read back as logits or as the device's top-1 id.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "models/firered_aed/decoder/decoder_runtime.h"

namespace vestral::models::firered_aed {

struct FireRedDecodeStepOutput {
    std::vector<float> logits;          // vocab_size values; empty with device top-1
    std::optional<std::uint32_t> token;  // device top-1 only
};

// The history is the prompt then the generated tokens. With tokens cached it must hold exactly
// one more, and only that one is fed: through the reusable one-token graph when the runtime keeps
// one (built on the first such step, again when poisoned or when the span, cross rows or output
// kind changed), else through a graph of its own.
std::expected<FireRedDecodeStepOutput, FireRedAedDecoderError> decode_step_firered_aed(FireRedAedDecoderRuntime& runtime,
                                                                                     std::span<const std::uint32_t> prompt,
                                                                                     std::span<const std::uint32_t> generated);

// After a request's decode: drops the reusable graph (the next request builds its own), frees the
// idle step buffers and releases the runner's scheduler working set.
std::expected<void, FireRedAedDecoderError> release_firered_decode_graph_residency(FireRedAedDecoderRuntime& runtime);

}  // namespace vestral::models::firered_aed
