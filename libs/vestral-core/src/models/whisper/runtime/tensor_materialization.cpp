#include "models/whisper/runtime/tensor_materialization.h"

#include <fmt/format.h>

#include "common/half_float.h"

namespace vestral::models::whisper {

namespace {

using Error = WhisperTensorMaterializationError;
using ggml_runtime::format_dims;

std::unexpected<Error> materialization_error(auto variant) { return std::unexpected(Error{std::move(variant)}); }

std::string type_name_of(std::uint32_t type) {
    switch (type) {
        case 0: return "f32";
        case 1: return "f16";
        case 2: return "q4_0";
        case 8: return "q8_0";
        case 11: return "q3_K";
        case 12: return "q4_K";
        case 30: return "bf16";
        default: return fmt::format("type{}", type);
    }
}

template <class Layer, std::size_t N>
std::expected<void, Error> materialize_all(const std::vector<const WhisperBoundTensor*>& bound, const ggml_runtime::GgufTensorReader& reader,
                                           std::array<MaterializedWhisperTensor, N>& out, bool halves_stay_mapped = false) {
    for (std::size_t i = 0; i < N; ++i) {
        auto t = materialize_whisper_tensor(*bound[i], reader, halves_stay_mapped);
        if (!t) return std::unexpected(t.error());
        out[i] = std::move(*t);
    }
    return {};
}

std::expected<std::vector<float>, std::string> values_as_f32(const MaterializedWhisperTensor& t) {
    std::vector<float> out;
    if (const auto* f = std::get_if<std::vector<float>>(&t.values)) {
        out = *f;
    } else if (std::holds_alternative<std::vector<std::uint16_t>>(t.values)) {
        const auto halves = f16_halves(t);
        out.reserve(halves.size());
        for (auto v : halves) out.push_back(ggml_runtime::half_to_float(v));
    } else {
        return std::unexpected(fmt::format("encoder tensor '{}' is quantized (ggml type {}); f32 materialization is not available in this path", t.name,
                                           std::get<QuantizedTensorBytes>(t.values).ggml_type));
    }
    if (out.size() != t.element_count) {
        return std::unexpected(fmt::format("encoder tensor '{}' materialized {} values but metadata expects {}", t.name, out.size(), t.element_count));
    }
    for (float v : out) {
        if (is_non_finite_f32(v)) return std::unexpected(fmt::format("encoder tensor '{}' materialized non-finite values", t.name));
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::uint16_t>> finite_f32_to_f16(const std::vector<float>& values) {
    std::vector<std::uint16_t> out;
    out.reserve(values.size());
    for (float v : values) {
        if (is_non_finite_f32(v)) return std::nullopt;
        out.push_back(ggml_runtime::float_to_half(v));
    }
    return out;
}

std::expected<MaterializedWhisperTensor, Error> materialize_whisper_tensor(const WhisperBoundTensor& bound, const ggml_runtime::GgufTensorReader& reader,
                                                                         bool halves_stay_mapped) {
    const std::string slot = whisper_tensor_slot_name(bound.key);
    const std::string& name = bound.name;
    const auto& meta = bound.tensor;
    if (const auto* entry = ggml_runtime::find_gguf_tensor_entry(*reader.index, name)) {
        if (entry->ggml_type != meta.ggml_type) {
            return materialization_error(Error::TypeMismatch{slot, name, meta.type_name, entry->type_name, meta.ggml_type, entry->ggml_type});
        }
        if (entry->dims != meta.dims) return materialization_error(Error::ShapeMismatch{slot, name, meta.dims, entry->dims});
    }
    std::uint64_t count = 1;
    for (auto d : meta.dims) {
        if (__builtin_mul_overflow(count, d, &count)) {
            return materialization_error(Error::Message{fmt::format("tensor '{}' element count overflow for dims {}", name, format_dims(meta.dims))});
        }
    }
    auto read_failed = [&](ggml_runtime::GgufTensorDataError e) {
        return materialization_error(Error::ReadFailed{slot, name, std::make_shared<const ggml_runtime::GgufTensorDataError>(std::move(e))});
    };
    MaterializedValues values;
    ggml_runtime::MappedTensorView mapped;
    switch (meta.ggml_type) {
        case 0:
        case 1: {
            auto slice = ggml_runtime::require_gguf_tensor(reader, name);
            if (!slice) return read_failed(std::move(slice.error()));
            if (meta.ggml_type == 1 && halves_stay_mapped && reader.mapped) {
                values = std::vector<std::uint16_t>{};
                const auto all = reader.mapped->bytes();
                const unsigned char* at = slice->bytes.data();
                if (slice->bytes.size() == 2 * count && at >= all.data() && at + slice->bytes.size() <= all.data() + all.size()) {
                    mapped = ggml_runtime::MappedTensorView{reader.mapped, static_cast<std::uint64_t>(at - all.data()), slice->bytes.size()};
                }
            } else if (meta.ggml_type == 0) {
                auto v = ggml_runtime::read_gguf_f32_tensor(*reader.index, *slice, meta.dims);
                if (!v) return read_failed(std::move(v.error()));
                values = std::move(*v);
            } else {
                auto v = ggml_runtime::read_gguf_f16_tensor(*reader.index, *slice, meta.dims);
                if (!v) return read_failed(std::move(v.error()));
                values = std::move(*v);
            }
            break;
        }
        case 8:
        case 11:
        case 12: {
            auto bytes = ggml_runtime::read_gguf_tensor_to_host(reader, name);
            if (!bytes) return read_failed(std::move(bytes.error()));
            values = QuantizedTensorBytes{std::move(*bytes), meta.ggml_type};
            break;
        }
        default: return materialization_error(Error::UnsupportedType{slot, name, meta.type_name.empty() ? type_name_of(meta.ggml_type) : meta.type_name, meta.ggml_type});
    }
    return MaterializedWhisperTensor{bound.key, name, meta.dims, meta.dims, std::move(values), count, meta.ggml_type, std::move(mapped)};
}

std::span<const std::uint16_t> f16_halves(const MaterializedWhisperTensor& t) {
    const auto* held = std::get_if<std::vector<std::uint16_t>>(&t.values);
    if (held == nullptr) return {};
    if (!held->empty() || !t.mapped.mapping) return *held;
    const auto bytes = t.mapped.bytes();
    return {reinterpret_cast<const std::uint16_t*>(bytes.data()), bytes.size() / 2};
}

std::expected<MaterializedWhisperEncoder, Error> materialize_whisper_encoder_tensors(const WhisperEncoderTensorBinding& b,
                                                                                    const ggml_runtime::GgufTensorReader& reader,
                                                                                    bool layer_halves_stay_mapped) {
    if (b.layers.size() != b.n_audio_layer) {
        return materialization_error(Error::Message{fmt::format("encoder layer count mismatch: expected {}, got {}", b.n_audio_layer, b.layers.size())});
    }
    MaterializedWhisperEncoder out;
    const std::pair<const WhisperBoundTensor*, MaterializedWhisperTensor*> prelude[] = {{&b.conv1_weight, &out.conv1_weight},
                                                                                        {&b.conv1_bias, &out.conv1_bias},
                                                                                        {&b.conv2_weight, &out.conv2_weight},
                                                                                        {&b.conv2_bias, &out.conv2_bias},
                                                                                        {&b.positional_embedding, &out.positional_embedding}};
    for (auto [bound, field] : prelude) {
        auto t = materialize_whisper_tensor(*bound, reader);
        if (!t) return std::unexpected(t.error());
        *field = std::move(*t);
    }
    out.layers.reserve(b.layers.size());
    for (const auto& layer : b.layers) {
        MaterializedWhisperEncoderLayer m;
        if (auto ok = materialize_all<MaterializedWhisperEncoderLayer>(encoder_layer_tensors(layer), reader, m.tensors, layer_halves_stay_mapped); !ok) {
            return std::unexpected(ok.error());
        }
        m.layer = layer.layer;
        out.layers.push_back(std::move(m));
    }
    for (auto [bound, field] : {std::pair{&b.layer_norm_weight, &out.layer_norm_weight}, {&b.layer_norm_bias, &out.layer_norm_bias}}) {
        auto t = materialize_whisper_tensor(*bound, reader);
        if (!t) return std::unexpected(t.error());
        *field = std::move(*t);
    }
    return out;
}

std::expected<MaterializedWhisperDecoderLayer, Error> materialize_whisper_decoder_layer(const WhisperDecoderLayerTensors& layer,
                                                                                       const ggml_runtime::GgufTensorReader& reader,
                                                                                       bool halves_stay_mapped) {
    MaterializedWhisperDecoderLayer m;
    if (auto ok = materialize_all<MaterializedWhisperDecoderLayer>(decoder_layer_tensors(layer), reader, m.tensors, halves_stay_mapped); !ok) {
        return std::unexpected(ok.error());
    }
    m.layer = layer.layer;
    return m;
}

std::expected<MaterializedWhisperDecoder, Error> materialize_whisper_decoder_tensors(const WhisperDecoderTensorBinding& b,
                                                                                    const ggml_runtime::GgufTensorReader& reader,
                                                                                    bool halves_stay_mapped) {
    if (b.layers.size() != b.n_text_layer) {
        return materialization_error(Error::Message{fmt::format("decoder layer count mismatch: expected {}, got {}", b.n_text_layer, b.layers.size())});
    }
    MaterializedWhisperDecoder out;
    out.layers.reserve(b.layers.size());
    for (const auto& layer : b.layers) {
        auto m = materialize_whisper_decoder_layer(layer, reader, halves_stay_mapped);
        if (!m) return std::unexpected(m.error());
        out.layers.push_back(std::move(*m));
    }
    auto embedding = materialize_whisper_tensor(b.token_embedding, reader, halves_stay_mapped);
    if (!embedding) return std::unexpected(embedding.error());
    out.token_embedding = std::move(*embedding);
    if (b.output_projection.name != b.token_embedding.name) {
        auto projection = materialize_whisper_tensor(b.output_projection, reader, halves_stay_mapped);
        if (!projection) return std::unexpected(projection.error());
        out.output_projection = std::move(*projection);
    }
    const std::pair<const WhisperBoundTensor*, MaterializedWhisperTensor*> rest[] = {{&b.positional_embedding, &out.positional_embedding},
                                                                                     {&b.layer_norm_weight, &out.layer_norm_weight},
                                                                                     {&b.layer_norm_bias, &out.layer_norm_bias}};
    for (auto [bound, field] : rest) {
        auto t = materialize_whisper_tensor(*bound, reader, halves_stay_mapped);
        if (!t) return std::unexpected(t.error());
        *field = std::move(*t);
    }
    return out;
}

MaterializedEncoderIndex index_materialized_encoder_weights(const MaterializedWhisperEncoder& e) {
    MaterializedEncoderIndex index;
    index.reserve(15 * e.layers.size() + 7);
    for (const auto* t : {&e.conv1_weight, &e.conv1_bias, &e.conv2_weight, &e.conv2_bias, &e.positional_embedding}) index.emplace(t->name, t);
    for (const auto& layer : e.layers) {
        for (const auto& t : layer.tensors) index.emplace(t.name, &t);
    }
    index.emplace(e.layer_norm_weight.name, &e.layer_norm_weight);
    index.emplace(e.layer_norm_bias.name, &e.layer_norm_bias);
    return index;
}

std::expected<const MaterializedWhisperTensor*, std::string> lookup_materialized_encoder_tensor(const MaterializedEncoderIndex& index,
                                                                                               std::string_view name) {
    const auto it = index.find(name);
    if (it == index.end()) return std::unexpected(fmt::format("encoder graph tensor '{}' is missing from materialized encoder weights", name));
    return it->second;
}

std::expected<std::vector<float>, std::string> read_tensor_tail_f32(const MaterializedWhisperTensor& t, std::uint64_t n) {
    auto values = values_as_f32(t);
    if (!values) return values;
    if (values->size() < n) return std::unexpected(fmt::format("tensor '{}' has {} values but expected at least {}", t.name, values->size(), n));
    values->erase(values->begin(), values->end() - static_cast<std::ptrdiff_t>(n));
    return values;
}

std::expected<std::vector<std::uint16_t>, std::string> materialized_linear_to_f16(const MaterializedWhisperTensor& t) {
    std::vector<std::uint16_t> out;
    if (const auto* f = std::get_if<std::vector<float>>(&t.values)) {
        auto halves = finite_f32_to_f16(*f);
        if (!halves) return std::unexpected(fmt::format("encoder tensor '{}' materialized non-finite values", t.name));
        out = std::move(*halves);
    } else if (std::holds_alternative<std::vector<std::uint16_t>>(t.values)) {
        const auto halves = f16_halves(t);
        out.assign(halves.begin(), halves.end());
    } else {
        return std::unexpected(fmt::format("encoder tensor '{}' is quantized (ggml type {}); f16 lossy conversion path is disabled", t.name,
                                           std::get<QuantizedTensorBytes>(t.values).ggml_type));
    }
    if (out.size() != t.element_count) {
        return std::unexpected(fmt::format("encoder tensor '{}' materialized {} values but metadata expects {}", t.name, out.size(), t.element_count));
    }
    return out;
}

std::expected<std::vector<std::uint16_t>, std::string> transpose_linear_weight_f16(const std::vector<std::uint16_t>& values, std::uint64_t rows,
                                                                                  std::uint64_t cols) {
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(rows, cols, &count) || values.size() != count) {
        return std::unexpected(fmt::format("cannot transpose linear weight with {} values for {}x{}", values.size(), rows, cols));
    }
    std::vector<std::uint16_t> out(values.size());
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < cols; ++c) out[c * rows + r] = values[r * cols + c];
    }
    return out;
}

}  // namespace vestral::models::whisper
