#pragma once
// The TDT predictor and joint as two persistent graphs on the encoder's runner, from the pack's
// loaded weights. The LSTM state and the projected predictor vector either stay on the device
// (resident: a step moves the token up; a joint moves one frame up and the logits down) or live
// on the host and travel with every step.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/parakeet/pack_contract.h"

namespace vestral::models::parakeet_tdt {

struct ParakeetTdtDeviceDecoder {
    bool resident = false;
    std::uint64_t pred_hidden = 0, joint_hidden = 0;
    // Resident state, declared before the graphs that read and write it.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::vector<ggml_tensor*> h_state, c_state;
    ggml_tensor* projection_state = nullptr;
    std::vector<float> zeros;  // max(pred_hidden, joint_hidden)
    // Host state.
    std::vector<std::vector<float>> h, c;
    std::vector<float> projection;

    std::optional<ggml_runtime::PersistentGraphSession> predictor;
    ggml_tensor* token = nullptr;
    std::vector<ggml_tensor*> h_in, c_in, h_out, c_out;  // host state only
    ggml_tensor* projection_out = nullptr;               // host state only
    std::optional<ggml_runtime::PersistentGraphSession> joint;
    ggml_tensor* joint_encoder = nullptr;
    ggml_tensor* joint_predictor = nullptr;  // host state only
    ggml_tensor* logits_out = nullptr;
    std::vector<float> logits;  // vocab + durations
};

std::expected<ParakeetTdtDeviceDecoder, ggml_runtime::GgmlCpuGraphError> build_tdt_device_decoder(
    ggml_runtime::GgmlGraphRunner& runner, const ggml_runtime::LoadedWeightSet& weights, const parakeet::ParakeetTdtRuntimeConfig& config,
    bool resident);

std::expected<void, std::string> reset_device_predictor(ParakeetTdtDeviceDecoder& decoder, std::uint32_t token);
std::expected<void, std::string> advance_device_predictor(ParakeetTdtDeviceDecoder& decoder, std::uint32_t token);
std::expected<std::span<const float>, std::string> device_joint_logits(ParakeetTdtDeviceDecoder& decoder, std::span<const float> frame);

// Host bytes a decoder of these dimensions keeps, before it is built, and of a built one.
std::expected<std::uint64_t, std::string> quote_tdt_device_decoder_bytes(const parakeet::ParakeetTdtRuntimeConfig& config, bool resident);
std::expected<std::uint64_t, std::string> measure_tdt_device_decoder_retained_bytes(const ParakeetTdtDeviceDecoder& decoder);

}  // namespace vestral::models::parakeet_tdt
