#pragma once
// A SAN-M layer's 13 tensors placed on a runner in reading order: the four projections used where
// the pack holds them, the norms and biases in f32 and the FSMN kernel in f16 in the build's
// static arena, their uploads from the host copies queued until every tensor is declared; and a
// whole encoder placed the same way, its stacks then its four tail norms.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "execution/weight_placement.h"
#include "nn/sanm.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::nn {

inline constexpr std::size_t kSanmLayerTensors = sizeof(SanmBlockWeights) / sizeof(ggml_tensor*);
inline constexpr std::size_t kSanmFsmnSlot = 6;
// Arena labels by reading slot; the projections (nullptr) are bound from the pack.
inline constexpr std::array<const char*, kSanmLayerTensors> kSanmArenaLabels = {
    "attn_norm_w", "attn_norm_b", nullptr, "attn_qkv_b", nullptr, "attn_out_b", "attn_fsmn_w",
    "ffn_norm_w",  "ffn_norm_b",  nullptr, "ffn_up_b",   nullptr, "ffn_down_b"};

// Tensors a layer keeps in the arena: those with an arena label.
inline constexpr std::size_t kSanmArenaTensors = std::ranges::count_if(kSanmArenaLabels, [](const char* label) { return label != nullptr; });

// The host copies of one layer in reading order; the projections' values may be empty.
using SanmHostLayer = std::array<ggml_runtime::NamedTensorValues, kSanmLayerTensors>;

// Declares one layer and queues its uploads ("layer_weight", the kernel "attn_fsmn_w"); an FSMN
// kernel of other than three dims is refused as `bad_fsmn(kernel)`. `host` outlives the uploads.
template <class Error, class BadFsmn>
SanmLayer place_sanm_layer(ggml_runtime::WeightPlacement<Error>& p, const SanmHostLayer& host, BadFsmn&& bad_fsmn) {
    std::array<ggml_tensor*, kSanmLayerTensors> slots{};
    for (std::size_t slot = 0; slot < kSanmLayerTensors; ++slot) {
        const ggml_runtime::NamedTensorValues& t = host[slot];
        const bool fsmn = slot == kSanmFsmnSlot;
        if (fsmn && t.dims.size() != 3) p.fail(bad_fsmn(t));
        if (kSanmArenaLabels[slot] == nullptr) {
            slots[slot] = p.bind(t.name);
            continue;
        }
        slots[slot] = p.declare(t.name, t.dims, t.values, kSanmArenaLabels[slot], fsmn, fsmn ? "attn_fsmn_w" : "layer_weight");
    }
    SanmLayer layer;
    std::memcpy(&layer.weights, slots.data(), sizeof layer.weights);
    layer.input_width = host[0].values.size();
    return layer;
}

// The host copies of the tail norms: after_norm weight, bias; tp_norm weight, bias.
using SanmHostTails = std::array<const ggml_runtime::NamedTensorValues*, 4>;

// Places the `encoder` layers, the `tp` layers, then the tails, as place_sanm_layer does; `host_of`
// reads a stack's element as its SanmHostLayer.
template <class Error, class Stack, class BadFsmn, class HostOf = std::identity>
SanmEncoderWeights place_sanm_encoder(ggml_runtime::WeightPlacement<Error>& p, const Stack& encoder, const Stack& tp, const SanmHostTails& tails,
                                      BadFsmn&& bad_fsmn, HostOf host_of = {}) {
    SanmEncoderWeights w;
    for (const auto& host : encoder) w.encoder.push_back(place_sanm_layer(p, std::invoke(host_of, host), bad_fsmn));
    for (const auto& host : tp) w.tp.push_back(place_sanm_layer(p, std::invoke(host_of, host), bad_fsmn));
    constexpr std::array<const char*, 4> kLabels = {"after_norm_w", "after_norm_b", "tp_norm_w", "tp_norm_b"};
    std::array<ggml_tensor*, 4> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = p.declare(tails[i]->name, tails[i]->dims, tails[i]->values, kLabels[i]);
    w.after_norm = {t[0], t[1]};
    w.tp_norm = {t[2], t[3]};
    return w;
}

}  // namespace vestral::nn
