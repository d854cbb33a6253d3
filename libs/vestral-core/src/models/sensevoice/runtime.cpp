#include "models/sensevoice/runtime.h"

#include <utility>

#include "arch/builtin_inventory.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::sensevoice {

namespace {

constexpr std::string_view kSenseVoiceArchitecture = "sensevoice-sanm-ctc";

std::expected<void, std::string> check_encoder_stack(std::uint64_t layers_read, std::uint64_t hparam_layers) {
    const arch::BuiltinArchitectureDescriptor* d = arch::find_builtin_descriptor(kSenseVoiceArchitecture);
    const arch::BlockStack hook{"sensevoice.n_layers", "enc.blk", arch::BlockKind::SanMFsmnEncoderLayer};
    auto ok = check_sensevoice_block_stack(kSenseVoiceArchitecture, d, arch::StageRole::Encoder, arch::OrchestrationShape::Ctc, hook,
                                           layers_read, hparam_layers);
    if (!ok) return std::unexpected("sensevoice encoder block-stack descriptor mismatch: " + ok.error().debug());
    return {};
}

}  // namespace

std::expected<SenseVoiceRuntime, std::string> bind_sensevoice_encoder_weights(const ggml_runtime::RuntimeSource& source, bool accelerated) {
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return std::unexpected(metadata.error().message);
    auto geometry = check_sensevoice_runtime_contract(*metadata);
    if (!geometry) return std::unexpected(registry::runtime_contract_error("sensevoice", geometry.error().to_string()));
    auto tokenizer = build_sensevoice_tokenizer(*metadata);
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(reader.error().to_string());
    auto weights = bind_sensevoice_tail_weights(*reader, *geometry);
    if (!weights) return std::unexpected(fmt_sensevoice_weight_error(weights.error()));
    if (auto ok = check_encoder_stack(weights->encoder_layers.size(), geometry->n_layers); !ok) return std::unexpected(std::move(ok.error()));
    auto encoder = build_sensevoice_encoder_runtime(*weights, *geometry, source, accelerated);
    if (!encoder) return std::unexpected(encoder.error().to_string());
    // The runner's own kind: an accelerated placement may have fallen back to the CPU.
    const bool cpu = (*encoder)->runner->backend_kind == ggml_runtime::GraphBackendKind::Cpu;
    return SenseVoiceRuntime{std::move(*encoder), std::move(*tokenizer), std::move(weights->cmvn_neg_mean.values),
                             std::move(weights->cmvn_inv_stddev.values), *geometry, cpu};
}

}  // namespace vestral::models::sensevoice
