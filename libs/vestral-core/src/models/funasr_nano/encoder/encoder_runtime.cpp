#include "models/funasr_nano/encoder/encoder_runtime.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/runner_options.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::funasr_nano {

using namespace ggml_runtime;
using EE = FunasrNanoEncoderError;

std::string fmt_funasr_nano_encoder_error(const FunasrNanoEncoderError& error) { return error.to_string(); }

namespace {

// The thirteen suffixes in binding order, each with its arena label (none for the projections).
struct Slot {
    const char* suffix;
    const char* label;
};
constexpr std::array<Slot, 13> kSlots = {{{"attn.norm.weight", "attn_norm_w"},
                                          {"attn.norm.bias", "attn_norm_b"},
                                          {"attn.qkv.weight", nullptr},
                                          {"attn.qkv.bias", "attn_qkv_b"},
                                          {"attn.out.weight", nullptr},
                                          {"attn.out.bias", "attn_out_b"},
                                          {"attn.fsmn.weight", "attn_fsmn_w"},
                                          {"ffn.norm.weight", "ffn_norm_w"},
                                          {"ffn.norm.bias", "ffn_norm_b"},
                                          {"ffn.up.weight", nullptr},
                                          {"ffn.up.bias", "ffn_up_b"},
                                          {"ffn.down.weight", nullptr},
                                          {"ffn.down.bias", "ffn_down_b"}}};
constexpr std::size_t kFsmnSlot = 6;

struct SanmTensorBinding {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::vector<float> values;  // empty for the projections
};
using SanmLayerTensors = std::array<SanmTensorBinding, 13>;

ggml_tensor** handle_slot(SanmLayerHandle& h, std::size_t slot) {
    ggml_tensor** slots[13] = {&h.attn_norm_w, &h.attn_norm_b, &h.qkv_weight, &h.attn_qkv_b, &h.out_weight, &h.attn_out_b, &h.attn_fsmn_w,
                               &h.ffn_norm_w,  &h.ffn_norm_b,  &h.ffn_up_weight, &h.ffn_up_b, &h.ffn_down_weight, &h.ffn_down_b};
    return slots[slot];
}

using Placement = WeightPlacement<EE>;

EE unsupported_rank(const SanmTensorBinding& b) {
    return EE::shape(fmt::format("tensor '{}' has unsupported rank [{}]", b.name, fmt::join(b.dims, ", ")));
}
EE weight_read(std::string message) { return EE::refusal("weight read failed: " + message); }

// A tensor of the contract by name, with its values where it goes to the arena.
SanmTensorBinding resolve(FirstFailure<EE>& run, const GgufTensorReader& reader, const std::set<std::string, std::less<>>& contract, std::string name,
                          bool read_values) {
    if (!run) return {};
    if (!contract.contains(name)) run.fail(EE::refusal(fmt::format("tensor '{}' is not part of the runtime tensor contract", name)));
    auto slice = run.take([&] { return require_gguf_tensor(reader, name); }, [](const auto& e) { return weight_read(e.message); });
    if (!run) return {};
    SanmTensorBinding b{std::move(name), slice.entry->dims, {}};
    if (read_values) b.values = run.take([&] { return read_gguf_tensor_values(reader, b.name, b.dims); }, [](const auto& e) { return weight_read(e.message); });
    return b;
}

SanmLayerHandle place_layer(Placement& p, FirstFailure<EE>& run, const SanmLayerTensors& host) {
    SanmLayerHandle h;
    for (std::size_t slot = 0; slot < kSlots.size(); ++slot) {
        const SanmTensorBinding& t = host[slot];
        const bool fsmn = slot == kFsmnSlot;
        // The FSMN kernel keeps its three dims: [K, 1, d].
        if (fsmn && t.dims.size() != 3) run.fail(unsupported_rank(t));
        *handle_slot(h, slot) = kSlots[slot].label == nullptr ? p.bind(t.name) : p.arena_tensor(t.name, t.dims, t.values.size(), kSlots[slot].label, fsmn);
    }
    h.input_width = host[0].values.size();
    return h;
}

void upload_layer(Placement& p, SanmLayerHandle& h, const SanmLayerTensors& host) {
    p.upload(h.attn_fsmn_w, host[kFsmnSlot].values, "attn_fsmn_w", true);
    for (std::size_t slot = 0; slot < kSlots.size(); ++slot) {
        if (kSlots[slot].label != nullptr && slot != kFsmnSlot) p.upload(*handle_slot(h, slot), host[slot].values, "layer_weight");
    }
}

}  // namespace

std::uint64_t funasr_nano_encoder_node_capacity(std::uint64_t layers) {
    constexpr std::uint64_t kFloor = 4096;
    if (layers > (std::uint64_t{1} << 56)) return std::uint64_t{1} << 63;
    return std::max(kFloor, std::bit_ceil(64 * layers + 11));
}

std::expected<std::unique_ptr<FunasrNanoEncoderRuntime>, FunasrNanoEncoderError> build_funasr_nano_encoder_runtime(
    const RuntimeSource& source, const FunasrNanoEncoderGeometry& geometry, GraphBackendKind placement) {
    auto reader = open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(EE::shape(reader.error().to_string()));
    auto rt = std::make_unique<FunasrNanoEncoderRuntime>();
    rt->geometry = geometry;
    FirstFailure<EE> run;
    const std::set<std::string, std::less<>> contract = collect_funasr_encoder_tail_obligations(geometry);
    std::vector<SanmLayerTensors> hosts;
    for (auto [prefix, count] : {std::pair{"enc.blk", geometry.n_layers}, std::pair{"tp.blk", geometry.tp_blocks}}) {
        for (std::uint64_t i = 0; i < count; ++i) {
            SanmLayerTensors& layer = hosts.emplace_back();
            for (std::size_t slot = 0; slot < kSlots.size(); ++slot) {
                layer[slot] = resolve(run, *reader, contract, fmt::format("{}.{}.{}", prefix, i, kSlots[slot].suffix), kSlots[slot].label != nullptr);
            }
        }
    }
    std::array<SanmTensorBinding, 4> tails;
    const char* tail_names[4] = {"enc.after_norm.weight", "enc.after_norm.bias", "tp.norm.weight", "tp.norm.bias"};
    for (std::size_t i = 0; i < tails.size(); ++i) tails[i] = resolve(run, *reader, contract, tail_names[i], true);

    GraphRunnerOptions options = funasr_nano_encoder_runner_options(placement);
    graph_context_bytes_stored(options, std::max(options.node_capacity, funasr_nano_encoder_node_capacity(hosts.size())));
    const auto at = [](const char* stage) { return labelled(&EE::graph_build, stage); };
    run.put(rt->runner, [&] { return init_graph_runner_backend(options); }, at("runner_init"));
    rt->loaded = run.take([&] { return load_gguf_weights_to_backend(*rt->runner, source); }, at("loaded_weight_context"));
    // Nine arena tensors per layer and the four tails.
    run.put(rt->arena, [&] { return create_static_tensor_arena_context(*rt->runner, (9 * hosts.size() + 4) * ggml_tensor_overhead()); }, at("static_tensor_arena"));
    if (!run) return std::move(run).failure();

    Placement place(run, *rt->arena, rt->loaded.get(), false, "dropped");
    std::vector<SanmLayerHandle> handles;
    for (const SanmLayerTensors& host : hosts) handles.push_back(place_layer(place, run, host));
    ggml_tensor** tail_slots[4] = {&rt->after_norm_w, &rt->after_norm_b, &rt->tp_norm_w, &rt->tp_norm_b};
    const char* tail_labels[4] = {"after_norm_w", "after_norm_b", "tp_norm_w", "tp_norm_b"};
    for (std::size_t i = 0; i < tails.size(); ++i) *tail_slots[i] = place.arena_tensor(tails[i].name, tails[i].dims, tails[i].values.size(), tail_labels[i], false);
    // The first upload gives the whole arena its storage, so every tensor exists by now.
    for (std::size_t i = 0; i < hosts.size(); ++i) upload_layer(place, handles[i], hosts[i]);
    for (std::size_t i = 0; i < tails.size(); ++i) place.upload(*tail_slots[i], tails[i].values, tail_labels[i]);
    if (!run) return std::move(run).failure();
    rt->encoder_layers.assign(handles.begin(), handles.begin() + static_cast<std::ptrdiff_t>(geometry.n_layers));
    rt->tp_layers.assign(handles.begin() + static_cast<std::ptrdiff_t>(geometry.n_layers), handles.end());
    return rt;
}

}  // namespace vestral::models::funasr_nano
