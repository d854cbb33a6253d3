#pragma once
// A SenseVoice runtime as its owner thread holds it: the encoder on the device, the token table,
// the pack's CMVN vectors and its geometry, all built from the pack on that thread.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "models/sensevoice/encoder_runtime.h"
#include "models/sensevoice/runtime_contract.h"
#include "models/sensevoice/tokenizer.h"
#include "packs/runtime_source.h"

namespace vestral::models::sensevoice {

struct SenseVoiceRuntime {
    std::unique_ptr<SenseVoiceEncoderRuntime> encoder;
    SenseVoiceTokenizer tokenizer;
    std::vector<float> cmvn_neg_mean;
    std::vector<float> cmvn_inv_stddev;
    SenseVoiceGeometry geometry;
    bool cpu_runner = true;
};

// Reads and checks the pack, then builds; the host weights are gone when it returns.
std::expected<SenseVoiceRuntime, std::string> bind_sensevoice_encoder_weights(const ggml_runtime::RuntimeSource& source, bool accelerated);

}  // namespace vestral::models::sensevoice
