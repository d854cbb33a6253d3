/*
 * Builds the encoder's runtime from a pack. Tensor shapes are first read to the host, with values
 * only for the tensors that will live in the runtime's own arena. The weight runner is then
 * opened, the arena is created on it, and the layers are placed from the arena or the loaded
 * weight set. Queued values are uploaded last. A shared failure record carries the first error
 * through these steps, and the runtime is returned only if it stays empty.
 */
#include "models/funasr_nano/encoder/encoder_runtime.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "nn/sanm_placement.h"
#include "models/funasr_nano/encoder/runner_options.h"
#include "packs/tensor_reader_open.h"
#include "registry/model_keys.h"

namespace vestral::models::funasr_nano {

using namespace ggml_runtime;
using EE = FunasrNanoEncoderError;

std::string fmt_funasr_nano_encoder_error(const FunasrNanoEncoderError& error) { return error.to_string(); }

namespace {

EE unsupported_rank(const NamedTensorValues& b) {
    return EE::shape(fmt::format("tensor '{}' has unsupported rank [{}]", b.name, fmt::join(b.dims, ", ")));
}
EE weight_read(std::string message) { return EE::refusal("weight read failed: " + message); }

// A tensor of the contract by name, with its values where it goes to the arena.
NamedTensorValues resolve(FirstFailure<EE>& run, const GgufTensorReader& reader, const std::set<std::string, std::less<>>& contract, std::string name,
                          bool read_values) {
    // After a failure each remaining call returns an empty tensor, so the caller's loops can run
    // to the end without checking, and the first error is the one kept.
    if (!run) return {};
    if (!contract.contains(name)) run.fail(EE::refusal(fmt::format("tensor '{}' is not part of the runtime tensor contract", name)));
    auto slice = run.take([&] { return require_gguf_tensor(reader, name); }, [](const auto& e) { return weight_read(e.message); });
    // slice.entry is valid only if the lookup succeeded, so this check must stay ahead of the line
    // that reads its dims.
    if (!run) return {};
    NamedTensorValues b{std::move(name), slice.entry->dims, {}};
    // The lambda uses b.name because name has been moved from by now. Tensors that skip this step
    // keep their dims but have empty values.
    if (read_values) b.values = run.take([&] { return read_gguf_tensor_values(reader, b.name, b.dims); }, [](const auto& e) { return weight_read(e.message); });
    return b;
}

// The encoder's host copies from the pack, against the contract: the `enc` then the `tp` layers
// (the arena's tensors with their values, in SenseVoice's layer names) and the four tail norms.
struct SanmHostEncoder {
    // One flat list holds both stages, with all `enc` layers ahead of the `tp` ones. The placement
    // step splits it by position, so this order must hold.
    std::vector<nn::SanmHostLayer> layers;
    std::array<NamedTensorValues, 4> tails;
};

SanmHostEncoder read_host_encoder(FirstFailure<EE>& run, const GgufTensorReader& reader, const FunasrNanoEncoderGeometry& geometry) {
    const std::set<std::string, std::less<>> contract = collect_funasr_encoder_tail_obligations(geometry);
    SanmHostEncoder host;
    const auto suffixes = registry::sensevoice_layer_tensor_suffixes();
    for (auto [prefix, count] : {std::pair{"enc.blk", geometry.n_layers}, std::pair{"tp.blk", geometry.tp_blocks}}) {
        for (std::uint64_t i = 0; i < count; ++i) {
            nn::SanmHostLayer& layer = host.layers.emplace_back();
            // The slot index ties a tensor to its role in the layer, so it has to follow the order
            // of the suffix table. The table's flag decides whether the values are read as well.
            for (std::size_t slot = 0; slot < suffixes.size(); ++slot) {
                layer[slot] = resolve(run, reader, contract, fmt::format("{}.{}.{}", prefix, i, suffixes[slot].suffix), suffixes[slot].flag);
            }
        }
    }
    // The order matters: the placement call passes these four on by index, the weight ahead of the
    // bias for each norm.
    const char* tail_names[4] = {"enc.after_norm.weight", "enc.after_norm.bias", "tp.norm.weight", "tp.norm.bias"};
    for (std::size_t i = 0; i < host.tails.size(); ++i) host.tails[i] = resolve(run, reader, contract, tail_names[i], true);
    return host;
}

}  // namespace

std::expected<std::unique_ptr<FunasrNanoEncoderRuntime>, FunasrNanoEncoderError> build_funasr_nano_encoder_runtime(
    const RuntimeSource& source, const FunasrNanoEncoderGeometry& geometry, GraphRunnerOptions options) {
    auto reader = open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(EE::shape(reader.error().to_string()));
    auto rt = std::make_unique<FunasrNanoEncoderRuntime>();
    rt->geometry = geometry;
    FirstFailure<EE> run;
    const SanmHostEncoder host = read_host_encoder(run, *reader, geometry);
    // Options were taken by value, so this changes only the local copy. The capacity is raised to
    // what the layer count needs and never lowered below the caller's, and it has to be settled
    // before the runner is opened with it.
    graph_context_bytes_stored(options, std::max(options.node_capacity, nn::sanm_node_capacity(host.layers.size(), 11)));
    const auto at = [](const char* stage) { return labelled(&EE::graph_build, stage); };
    open_weight_runner(run, rt->runner, rt->loaded, options, &source, &EE::graph_build, "loaded_weight_context");
    // Each layer's arena tensors and the four tails.
    const std::uint64_t arena_bytes = (nn::kSanmArenaTensors * host.layers.size() + 4) * ggml_tensor_overhead();
    // ggml_tensor_overhead covers a tensor's descriptor and not its data, so the budget counts
    // tensors rather than weight bytes. Adding another arena tensor means raising that count. The
    // arena is created on the runner, which must therefore be open.
    run.put(rt->arena, [&] { return create_static_tensor_arena_context(*rt->runner, arena_bytes); }, at("static_tensor_arena"));
    // The next step dereferences rt->arena, which is set only when everything up to here
    // succeeded.
    if (!run) return std::move(run).failure();

    WeightPlacement<EE> place(run, *rt->arena, rt->loaded.get(), false, "dropped");
    // The FSMN kernel keeps its three dims: [K, 1, d].
    const std::span<const nn::SanmHostLayer> layers(host.layers);
    // The split relies on the reading order: with 50 `enc` and 20 `tp` layers, the first span
    // covers 0 to 49 and the second 50 to 69.
    rt->sanm = nn::place_sanm_encoder(place, layers.first(geometry.n_layers), layers.subspan(geometry.n_layers),
                                      {&host.tails[0], &host.tails[1], &host.tails[2], &host.tails[3]}, unsupported_rank);
    // The first upload gives the whole arena its storage, so every tensor exists by now.
    place.upload_queued();
    return std::move(run).result(std::move(rt));
}

std::expected<std::unique_ptr<FunasrNanoEncoderRuntime>, FunasrNanoEncoderError> build_funasr_nano_encoder_runtime(
    const RuntimeSource& source, const FunasrNanoEncoderGeometry& geometry, GraphBackendKind placement) {
    return build_funasr_nano_encoder_runtime(source, geometry, funasr_nano_stage_runner_options(placement));
}

}  // namespace vestral::models::funasr_nano
