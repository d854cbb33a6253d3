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

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::funasr_nano {

using namespace ggml_runtime;
using EE = FunasrNanoEncoderError;

FunasrNanoEncoderError FunasrNanoEncoderError::graph_build(std::string stage, GgmlCpuGraphError source) {
    return {Kind::GraphBuild, std::move(stage), std::move(source), {}};
}
FunasrNanoEncoderError FunasrNanoEncoderError::graph_execution(std::string message) { return {Kind::GraphExecution, {}, {}, std::move(message)}; }
FunasrNanoEncoderError FunasrNanoEncoderError::weight_read(std::string message) { return {Kind::WeightRead, {}, {}, std::move(message)}; }
FunasrNanoEncoderError FunasrNanoEncoderError::shape(std::string message) { return {Kind::Shape, {}, {}, std::move(message)}; }
FunasrNanoEncoderError FunasrNanoEncoderError::not_in_contract(std::string name) { return {Kind::NotInContract, {}, {}, std::move(name)}; }

std::string FunasrNanoEncoderError::to_string() const {
    switch (kind) {
        case Kind::GraphBuild: return fmt::format("funasr-nano encoder graph build failed at '{}': {}", stage, source.to_string());
        case Kind::GraphExecution: return fmt::format("funasr-nano encoder graph execution failed: {}", message);
        case Kind::WeightRead: return fmt::format("funasr-nano encoder weight read failed: {}", message);
        case Kind::Shape: return fmt::format("funasr-nano encoder shape error: {}", message);
        case Kind::NotInContract: return fmt::format("funasr-nano encoder tensor '{}' is not part of the runtime tensor contract", message);
    }
    return {};
}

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

// Binds and uploads the encoder's weights step by step: the first refusal is kept and every later
// step does nothing, so the build reads as its list of steps with one check after each phase.
class Builder {
public:
    Builder(FunasrNanoEncoderRuntime& rt, const GgufTensorReader& reader, std::set<std::string, std::less<>> contract)
        : rt_(rt), reader_(reader), contract_(std::move(contract)) {}

    static std::unexpected<EE> at(const char* stage, GgmlCpuGraphError e) { return std::unexpected(EE::graph_build(stage, std::move(e))); }

    // A failed step's result: an empty value of whatever the step returns.
    struct Nothing {
        template <class T>
        operator T() const {
            return T{};
        }
    };
    Nothing fail(EE e) {
        if (!failure_) failure_.emplace(std::move(e));
        return {};
    }
    std::expected<void, EE> status() const {
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

    SanmTensorBinding resolve(std::string name, bool read_values) {
        if (failure_) return {};
        if (!contract_.contains(name)) return fail(EE::not_in_contract(std::move(name)));
        auto slice = require_gguf_tensor(reader_, name);
        if (!slice) return fail(EE::weight_read(slice.error().message));
        SanmTensorBinding b{std::move(name), slice->entry->dims, {}};
        if (read_values) {
            auto values = read_gguf_tensor_values(reader_, b.name, b.dims);
            if (!values) return fail(EE::weight_read(values.error().message));
            b.values = std::move(*values);
        }
        return b;
    }

    SanmLayerTensors bind_layer(std::string_view prefix, std::uint64_t index) {
        SanmLayerTensors out;
        for (std::size_t slot = 0; slot < kSlots.size(); ++slot) {
            out[slot] = resolve(fmt::format("{}.{}.{}", prefix, index, kSlots[slot].suffix), kSlots[slot].label != nullptr);
        }
        return out;
    }

    ggml_tensor* arena_tensor(const SanmTensorBinding& b, const char* label, bool f16) {
        if (failure_) return nullptr;
        ArenaTensorOutcome made = f16 ? arena_new_tensor_nd_f16(*rt_.arena, b.dims, label, false)
                                      : arena_new_tensor_nd_f32(*rt_.arena, b.dims, b.values.size(), label, false);
        if (!made) return fail(EE::graph_build(label, std::move(made.error())));
        if (auto* t = std::get_if<ggml_tensor*>(&*made)) return *t;
        return fail(unsupported_rank(b));
    }

    ggml_tensor* zero_copy(const std::string& name) {
        ggml_tensor* t = rt_.loaded ? rt_.loaded->find(name) : nullptr;
        if (t != nullptr || failure_) return t;
        return fail(EE::shape(fmt::format("2-D linear '{}' could not be bound zero-copy from the runtime pack (loaded weight "
                                          "context missing or tensor absent); host payload was dropped",
                                          name)));
    }

    SanmLayerHandle handle(const SanmLayerTensors& host) {
        SanmLayerHandle h;
        for (std::size_t slot = 0; slot < kSlots.size() && !failure_; ++slot) {
            const bool fsmn = slot == kFsmnSlot;
            // The FSMN kernel keeps its three dims: [K, 1, d].
            if (fsmn && host[slot].dims.size() != 3) return fail(unsupported_rank(host[slot]));
            *handle_slot(h, slot) = kSlots[slot].label == nullptr ? zero_copy(host[slot].name) : arena_tensor(host[slot], kSlots[slot].label, fsmn);
        }
        h.input_width = host[0].values.size();
        return h;
    }

    void upload(SanmLayerHandle& h, const SanmLayerTensors& host) {
        keep("attn_fsmn_w", [&] { return upload_static_f32_as_f16(*rt_.arena, h.attn_fsmn_w, host[kFsmnSlot].values, "attn_fsmn_w"); });
        for (std::size_t slot = 0; slot < kSlots.size(); ++slot) {
            if (kSlots[slot].label == nullptr || slot == kFsmnSlot) continue;
            upload_f32(*handle_slot(h, slot), host[slot].values, "layer_weight");
        }
    }

    void upload_f32(ggml_tensor* t, std::span<const float> values, const char* label) {
        keep(label, [&] { return upload_static_f32(*rt_.arena, t, values, label); });
    }

private:
    static EE unsupported_rank(const SanmTensorBinding& b) {
        return EE::shape(fmt::format("tensor '{}' has unsupported rank [{}]", b.name, fmt::join(b.dims, ", ")));
    }

    // Runs `upload` unless a step failed before; a refusal is kept under `label`.
    template <class Upload>
    void keep(const char* label, Upload&& upload) {
        if (failure_) return;
        if (UploadResult ok = upload(); !ok) fail(EE::graph_build(label, std::move(ok.error())));
    }

    std::optional<EE> failure_;
    FunasrNanoEncoderRuntime& rt_;
    const GgufTensorReader& reader_;
    std::set<std::string, std::less<>> contract_;
};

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
    Builder b(*rt, *reader, collect_funasr_encoder_tail_obligations(geometry));

    std::vector<SanmLayerTensors> hosts;
    for (auto [prefix, count] : {std::pair{"enc.blk", geometry.n_layers}, std::pair{"tp.blk", geometry.tp_blocks}}) {
        for (std::uint64_t i = 0; i < count; ++i) hosts.push_back(b.bind_layer(prefix, i));
    }
    std::array<SanmTensorBinding, 4> tails;
    const char* tail_names[4] = {"enc.after_norm.weight", "enc.after_norm.bias", "tp.norm.weight", "tp.norm.bias"};
    for (std::size_t i = 0; i < tails.size(); ++i) tails[i] = b.resolve(tail_names[i], true);
    if (auto bound = b.status(); !bound) return std::unexpected(bound.error());

    GraphRunnerOptions options = funasr_nano_encoder_runner_options(placement);
    graph_context_bytes_stored(options, std::max(options.node_capacity, funasr_nano_encoder_node_capacity(hosts.size())));
    auto runner = init_graph_runner_backend(options);
    if (!runner) return Builder::at("runner_init", runner.error());
    rt->runner.emplace(std::move(*runner));
    auto loaded = load_gguf_weights_to_backend(*rt->runner, source);
    if (!loaded) return Builder::at("loaded_weight_context", loaded.error());
    rt->loaded = std::move(*loaded);
    // Nine arena tensors per layer and the four tails.
    auto arena = create_static_tensor_arena_context(*rt->runner, (9 * hosts.size() + 4) * ggml_tensor_overhead());
    if (!arena) return Builder::at("static_tensor_arena", arena.error());
    rt->arena.emplace(std::move(*arena));

    std::vector<SanmLayerHandle> handles;
    for (const SanmLayerTensors& host : hosts) handles.push_back(b.handle(host));
    ggml_tensor** tail_slots[4] = {&rt->after_norm_w, &rt->after_norm_b, &rt->tp_norm_w, &rt->tp_norm_b};
    const char* tail_labels[4] = {"after_norm_w", "after_norm_b", "tp_norm_w", "tp_norm_b"};
    for (std::size_t i = 0; i < tails.size(); ++i) *tail_slots[i] = b.arena_tensor(tails[i], tail_labels[i], false);
    // The first upload gives the whole arena its storage, so every tensor exists by now.
    for (std::size_t i = 0; i < hosts.size(); ++i) b.upload(handles[i], hosts[i]);
    for (std::size_t i = 0; i < tails.size(); ++i) b.upload_f32(*tail_slots[i], tails[i].values, tail_labels[i]);
    if (auto built = b.status(); !built) return std::unexpected(built.error());
    rt->encoder_layers.assign(handles.begin(), handles.begin() + static_cast<std::ptrdiff_t>(geometry.n_layers));
    rt->tp_layers.assign(handles.begin() + static_cast<std::ptrdiff_t>(geometry.n_layers), handles.end());
    return rt;
}

}  // namespace vestral::models::funasr_nano
