#include "models/dolphin/runtime/weights.h"

#include "common/first_failure.h"
#include "common/retained_bytes.h"

namespace vestral::models::dolphin {

bool dolphin_native_candidate(const ggml_runtime::GgufTensorMetadata& t) {
    return t.dims.size() == 2 && t.name.size() >= 7 && t.name.ends_with(".weight") && t.name != "decoder.embed.0.weight";
}

std::expected<DolphinRuntimeWeights, std::string> build_dolphin_runtime_weights(const ggml_runtime::GgufTensorReader& reader) {
    DolphinRuntimeWeights w;
    FirstFailure<std::string> read;
    for (const auto& t : reader.index->tensors()) {
        if (dolphin_native_candidate(t) && t.ggml_type != 0) {
            if (auto owned = read.value([&] { return ggml_runtime::read_owned_gguf_tensor(reader, t.name); })) w.native.emplace(t.name, std::move(*owned));
        } else if (auto values = read.value([&] { return ggml_runtime::read_gguf_tensor_values(reader, t.name, t.dims); })) {
            w.f32.emplace(t.name, std::move(*values));
        }
    }
    return std::move(read).result(std::move(w));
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
    RetainedByteTally tally;
    for (const auto& [name, values] : w.f32) {
        tally.add_bytes("dolphin f32 tensor name", 48 + name.capacity());
        tally.add_capacity("dolphin f32 tensor values", values.capacity(), 4);
    }
    for (const auto& [name, record] : w.native) {
        auto meta = ggml_runtime::quote_owned_tensor_metadata(record);
        if (!meta) tally.fail(std::move(meta.error()));
        else tally.add_bytes("dolphin native tensor payload metadata", 184 + name.capacity() + *meta);
    }
    return tally.total();
}

}  // namespace vestral::models::dolphin
