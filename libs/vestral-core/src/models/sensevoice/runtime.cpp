/*
 * Builds a runtime from a model pack. Metadata is parsed and checked first, and the geometry taken
 * from it governs the binding of the weights, the layer check and the encoder; the parts are then
 * moved into one SenseVoiceRuntime. A failing step comes out as text.
 */
#include "models/sensevoice/runtime.h"

#include <utility>

#include "common/first_failure.h"
#include "arch/builtin_inventory.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/tensor_reader_open.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::sensevoice {

namespace {

constexpr std::string_view kSenseVoiceArchitecture = "sensevoice-sanm-ctc";

// Checks the number of layers bound from the pack and the count in its metadata against the
// built-in descriptor of this architecture.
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
    FirstFailure<std::string> run;
    const auto metadata = run.take([&] { return ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits); },
                                   [](const auto& e) { return e.message; });
    const auto geometry = run.take([&] { return check_sensevoice_runtime_contract(metadata); },
                                   [](const auto& e) { return registry::runtime_contract_error("sensevoice", e.to_string()); });
    auto tokenizer = run.take([&] { return build_sensevoice_tokenizer(metadata); });
    std::optional<ggml_runtime::GgufTensorReader> reader;
    run.put(reader, [&] { return ggml_runtime::open_gguf_tensor_reader(source); }, prefixed(""));
    // Dereferences reader, so it relies on the open above having succeeded; it must not execute
    // after a failed step.
    auto weights = run.take([&] { return bind_sensevoice_tail_weights(*reader, geometry); }, [](const auto& e) { return fmt_sensevoice_weight_error(e); });
    run.take([&] { return check_encoder_stack(weights.encoder_layers.size(), geometry.n_layers); });
    auto encoder = run.take([&] { return build_sensevoice_encoder_runtime(weights, geometry, source, accelerated); }, prefixed(""));
    // encoder is dereferenced just below, so failures have to leave here.
    if (!run) return std::move(run).failure();
    // The runner's own kind: an accelerated placement may have fallen back to the CPU.
    const bool cpu = encoder->runner->backend_kind == ggml_runtime::GraphBackendKind::Cpu;
    // The normalisation vectors are moved out of weights, so this has to come after the encoder is
    // built from them. The flag cpu is read later, when a request picks its decode path.
    return SenseVoiceRuntime{std::move(encoder), std::move(tokenizer), std::move(weights.cmvn_neg_mean.values), std::move(weights.cmvn_inv_stddev.values),
                             geometry, cpu};
}

}  // namespace vestral::models::sensevoice
