#include "models/dolphin/runtime/weights.h"

namespace vestral::models::dolphin {

bool dolphin_native_candidate(const ggml_runtime::GgufTensorMetadata& t) {
    return t.dims.size() == 2 && t.name.size() >= 7 && t.name.ends_with(".weight") && t.name != "decoder.embed.0.weight";
}

std::expected<DolphinRuntimeWeights, std::string> build_dolphin_runtime_weights(const ggml_runtime::GgufTensorReader& reader) {
    DolphinRuntimeWeights w;
    for (const auto& t : reader.index->tensors()) {
        if (dolphin_native_candidate(t) && t.ggml_type != 0) {
            auto owned = ggml_runtime::read_owned_gguf_tensor(reader, t.name);
            if (!owned) return std::unexpected(owned.error().to_string());
            w.native.emplace(t.name, std::move(*owned));
            continue;
        }
        auto values = ggml_runtime::read_gguf_tensor_values(reader, t.name, t.dims);
        if (!values) return std::unexpected(values.error().to_string());
        w.f32.emplace(t.name, std::move(*values));
    }
    return w;
}

std::optional<std::span<const float>> lookup_dolphin_f32_tensor(const DolphinRuntimeWeights& w, std::string_view name) {
    auto it = w.f32.find(std::string(name));
    if (it == w.f32.end()) return std::nullopt;
    return std::span<const float>(it->second);
}

std::optional<DolphinNativeTensor> lookup_dolphin_native_tensor(const DolphinRuntimeWeights& w, std::string_view name) {
    auto it = w.native.find(std::string(name));
    if (it == w.native.end()) return std::nullopt;
    return DolphinNativeTensor{ggml_runtime::mapped_tensor_byte_slice(it->second), it->second.ggml_type};
}

std::expected<std::uint64_t, std::string> measure_dolphin_runtime_weights(const DolphinRuntimeWeights& w) {
    std::uint64_t total = 0;
    auto add = [&](std::uint64_t v, const char* what) -> std::expected<void, std::string> {
        if (__builtin_add_overflow(total, v, &total)) return std::unexpected(std::string(what) + " retained system-memory byte sum overflowed");
        return {};
    };
    for (const auto& [name, values] : w.f32) {
        if (auto ok = add(48 + name.capacity(), "dolphin f32 tensor name"); !ok) return std::unexpected(ok.error());
        if (values.capacity() >= (std::uint64_t{1} << 62)) return std::unexpected("dolphin f32 tensor values Vec capacity byte count overflowed");
        if (auto ok = add(4 * values.capacity(), "dolphin f32 tensor values"); !ok) return std::unexpected(ok.error());
    }
    for (const auto& [name, record] : w.native) {
        auto meta = ggml_runtime::quote_owned_tensor_metadata(record);
        if (!meta) return std::unexpected(meta.error());
        if (auto ok = add(184 + name.capacity() + *meta, "dolphin native tensor payload metadata"); !ok) return std::unexpected(ok.error());
    }
    return total;
}

}  // namespace vestral::models::dolphin
