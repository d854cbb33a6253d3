#pragma once
// A prepared Dolphin runtime: the encoder, the CTC head and the rescoring decoder of one pack on
// one runner, built on its owner's thread over the pack's shared weight set.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "models/dolphin/decoder/joint_decode.h"
#include "models/dolphin/encoder/encoder.h"
#include "models/dolphin/import/pack_config.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::dolphin {

struct DolphinRuntime {
    std::shared_ptr<const DolphinRuntimeWeights> weights;  // kept alive as long as the runtime
    DolphinConfig config;
    DolphinLanguageScheme scheme = DolphinLanguageScheme::CnDialect;
    ggml_runtime::GraphBackendKind placement = ggml_runtime::GraphBackendKind::Cpu;
    // Declared before the runner: the runner goes first on teardown, then the arenas.
    std::optional<DolphinEncoderWeights> encoder;
    std::optional<DolphinCtcHead> head;
    std::optional<DolphinDecoderWeights> decoder;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
};

DolphinEncoderGeometry dolphin_encoder_geometry(const DolphinConfig& config, DolphinLanguageScheme scheme);
DolphinDecoderGeometry dolphin_decoder_geometry(const DolphinConfig& config);

// The host bytes a runtime's build holds at its peak and keeps (its handle and upload tables; the
// weights stay in the shared weight set): (peak, retained).
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> quote_dolphin_prepared_runtime(const DolphinConfig& config,
                                                                                                 DolphinLanguageScheme scheme);

// The runner, encoder and CTC head and decoder, in that order; the failure is the finished text.
std::expected<std::unique_ptr<DolphinRuntime>, std::string> build_dolphin_runtime(std::shared_ptr<const DolphinRuntimeWeights> weights,
                                                                                const ggml_runtime::GgufMetadata& metadata,
                                                                                ggml_runtime::GraphBackendKind placement);

// A one-pass encode on a temporary encoder whose table serves this utterance.
std::expected<DolphinEncoderOutput, DolphinEncoderError> encode_with_oneshot_encoder(const DolphinRuntime& runtime, std::span<const float> features,
                                                                                   std::uint64_t n_frames);

}  // namespace vestral::models::dolphin
