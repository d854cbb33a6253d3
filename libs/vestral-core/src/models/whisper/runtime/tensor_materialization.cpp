/*
 * Copies the tensors named by a binding out of an open reader, or leaves f16 ones as views into
 * the pack's mapping, and offers the conversions applied to them later. The encoder, decoder and
 * decoder-layer functions drive a Materializer, which calls materialize_whisper_tensor for each
 * slot and keeps the first failure. Which alternative `values` holds tells later code how the data
 * is represented, and f16_halves hides whether halves are owned or mapped. Failures stay typed
 * until whisper_materialization_error turns them into executor errors for one side.
 */
#include "models/whisper/runtime/tensor_materialization.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/half_float.h"

namespace vestral::models::whisper {

namespace {

using Error = WhisperTensorMaterializationError;
using ggml_runtime::format_dims;

std::unexpected<Error> materialization_error(auto variant) { return std::unexpected(Error{std::move(variant)}); }

// Supplies a name for the unsupported-type error when the binding recorded none. Having a name
// here does not make a type loadable: 2 prints as q4_0 and is still refused, while an unlisted 99
// prints as type99.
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

// Materializes each bound tensor into its field; nothing more is read once one has failed.
class Materializer {
public:
    explicit Materializer(const ggml_runtime::GgufTensorReader& reader) : reader_(reader) {}

    // The mapping flag defaults to false, so callers that omit it get halves of their own.
    void into(MaterializedWhisperTensor& field, const WhisperBoundTensor& bound, bool halves_stay_mapped = false) {
        take(field, [&] { return materialize_whisper_tensor(bound, reader_, halves_stay_mapped); });
    }
    // `make()`'s value, or nothing once an earlier read has failed.
    template <class T, class Make>
    void take(T& field, Make&& make) {
        // The field is assigned on every call, even after a failure, so its content means
        // something only if result() succeeds.
        field = failed_.then(std::forward<Make>(make));
    }
    template <std::size_t N>
    void all(std::array<MaterializedWhisperTensor, N>& out, const std::vector<const WhisperBoundTensor*>& bound, bool halves_stay_mapped) {
        // Slot i of the array takes bound[i] with no size check. The list must therefore hold at
        // least N non-null pointers, in the order of the slot enum that later code indexes with.
        for (std::size_t i = 0; i < N; ++i) into(out[i], *bound[i], halves_stay_mapped);
    }
    // Consumes the recorded failure, so it is called once, on an expiring Materializer, after the
    // last read.
    template <class T>
    std::expected<T, Error> result(T value) && { return std::move(failed_).result(std::move(value)); }

private:
    // Held by reference: the reader must outlive the Materializer.
    const ggml_runtime::GgufTensorReader& reader_;
    FirstFailure<Error> failed_;
};

// Copies a tensor out as f32, widening halves. The result has exactly element_count values, all
// finite, or is an error.
std::expected<std::vector<float>, std::string> values_as_f32(const MaterializedWhisperTensor& t) {
    std::vector<float> out;
    if (const auto* f = std::get_if<std::vector<float>>(&t.values)) {
        out = *f;
    } else if (std::holds_alternative<std::vector<std::uint16_t>>(t.values)) {
        // Goes through f16_halves rather than the variant's vector, which is empty for a tensor
        // left in the mapping.
        const auto halves = f16_halves(t);
        out.reserve(halves.size());
        for (auto v : halves) out.push_back(ggml_runtime::half_to_float(v));
    }
    const auto* quantized = std::get_if<QuantizedTensorBytes>(&t.values);
    FirstFailure<std::string> failed;
    // Tested before the count, because a quantised tensor leaves `out` empty and would otherwise
    // be reported as a wrong number of values.
    failed.refuse_if(quantized != nullptr, [&] {
        return fmt::format("encoder tensor '{}' is quantized (ggml type {}); f32 materialization is not available in this path", t.name, quantized->ggml_type);
    });
    failed.refuse_if(out.size() != t.element_count,
                     [&] { return fmt::format("encoder tensor '{}' materialized {} values but metadata expects {}", t.name, out.size(), t.element_count); });
    // Checked after widening, so an infinity or NaN stored as f16 is caught as well as one stored
    // as f32.
    failed.refuse_if(std::ranges::any_of(out, [](float v) { return is_non_finite_f32(v); }),
                     [&] { return fmt::format("encoder tensor '{}' materialized non-finite values", t.name); });
    return std::move(failed).result(std::move(out));
}

}  // namespace

// Gives up at the first infinity or NaN and returns no partial result; an empty input gives an
// empty vector, which is not the same as nullopt.
std::optional<std::vector<std::uint16_t>> finite_f32_to_f16(const std::vector<float>& values) {
    std::vector<std::uint16_t> out;
    out.reserve(values.size());
    for (float v : values) {
        if (is_non_finite_f32(v)) return std::nullopt;
        out.push_back(ggml_runtime::float_to_half(v));
    }
    return out;
}

// Maps each failure alternative to an executor error kind. Any side other than exactly "decoder"
// is reported as the encoder. Type, shape and unsupported-type failures share the
// binding-validation kind, and a failed read has its own.
WhisperExecutorError whisper_materialization_error(const Error& e, std::string_view side) {
    using EK = WhisperExecutorError::Kind;
    const bool decoder = side == "decoder";
    // The decoder's texts name it; the encoder's are the unqualified ones.
    const std::string prefix = decoder ? "decoder " : "";
    return std::visit(
        [&](const auto& v) -> WhisperExecutorError {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Error::Message>) {
                // The kind is all that tells the sides apart here, since the text is passed on
                // without the prefix.
                return WhisperExecutorError::of(decoder ? EK::DecoderWeightsMissing : EK::EncoderBindingSeamUnsupported, v.text);
            } else if constexpr (std::is_same_v<V, Error::TypeMismatch>) {
                return WhisperExecutorError::of(EK::TensorBindingValidation, v.tensor,
                                                fmt::format("{}materialization type mismatch: expected ggml_type={}, actual={}", prefix, v.expected, v.actual));
            } else if constexpr (std::is_same_v<V, Error::ShapeMismatch>) {
                return WhisperExecutorError::of(EK::TensorBindingValidation, v.tensor,
                                                fmt::format("{}materialization shape mismatch: expected={}, actual={}", prefix, format_dims(v.expected),
                                                            format_dims(v.actual)));
            } else if constexpr (std::is_same_v<V, Error::UnsupportedType>) {
                // The two wordings differ by more than the prefix, so each is spelled out.
                return WhisperExecutorError::of(EK::TensorBindingValidation, v.tensor,
                                                decoder ? fmt::format("decoder materialization has unsupported ggml type {} ({})", v.ggml_type, v.type_name)
                                                        : fmt::format("unsupported materialized ggml tensor type {} ({})", v.ggml_type, v.type_name));
            } else {
                // Dereferences the shared error, so whoever builds a ReadFailed must set it, as
                // materialize_whisper_tensor does.
                return WhisperExecutorError::of(EK::TensorMaterialization,
                                                fmt::format("{}slot '{}' tensor '{}' failed to materialize: {}", prefix, v.slot, v.tensor, v.error->message));
            }
        },
        e.v);
}

// Converts in place by replacing the variant's alternative. ggml_type keeps the bound type, so a
// converted tensor still says 0 (f32) while holding halves: ask `values`, not ggml_type, for the
// present form. On failure the tensor is unchanged, and a second call does nothing.
std::expected<void, WhisperExecutorError> prepare_whisper_f16_tensor(MaterializedWhisperTensor& t, std::string_view side) {
    const auto* f = std::get_if<std::vector<float>>(&t.values);
    if (!f) return {};
    auto halves = finite_f32_to_f16(*f);
    if (!halves) {
        return executor_failure(WhisperExecutorError::Kind::TensorMaterialization,
                                fmt::format("{} tensor '{}' contains non-finite values before f16 runtime preparation", side, t.name));
    }
    t.values = std::move(*halves);
    return {};
}

// Checks the reader's index entry against the binding, then reads by type: quantised bytes as
// stored, f32 and f16 as values. The checks come before any data is read, so a pack that disagrees
// with its binding fails with a type or shape error and not a read error.
std::expected<MaterializedWhisperTensor, Error> materialize_whisper_tensor(const WhisperBoundTensor& bound, const ggml_runtime::GgufTensorReader& reader,
                                                                         bool halves_stay_mapped) {
    const std::string slot = whisper_tensor_slot_name(bound.key);
    const std::string& name = bound.name;
    const auto& meta = bound.tensor;
    // A name that is not in the index passes the two comparisons below and is left for the read to
    // deal with.
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(*reader.index, name);
    std::uint64_t count = 1;
    // Multiplies the dims into `count` and stops at the first overflow: {384, 1536} gives 589824,
    // and no dims give 1. After an overflow `count` is meaningless, which is why the refusal below
    // must precede its use.
    const bool overflowed = std::ranges::any_of(meta.dims, [&](std::uint64_t d) { return __builtin_mul_overflow(count, d, &count); });
    // Together with 0 (f32) and 1 (f16), these are the only types accepted.
    const bool quantized = meta.ggml_type == 8 || meta.ggml_type == 11 || meta.ggml_type == 12;
    FirstFailure<Error> failed;
    failed.refuse_if(entry && entry->ggml_type != meta.ggml_type,
                     [&] { return Error{Error::TypeMismatch{slot, name, meta.type_name, entry->type_name, meta.ggml_type, entry->ggml_type}}; })
        .refuse_if(entry && entry->dims != meta.dims, [&] { return Error{Error::ShapeMismatch{slot, name, meta.dims, entry->dims}}; })
        .refuse_if(overflowed, [&] { return Error{Error::Message{fmt::format("tensor '{}' element count overflow for dims {}", name, format_dims(meta.dims))}}; })
        .refuse_if(meta.ggml_type > 1 && !quantized, [&] {
            return Error{Error::UnsupportedType{slot, name, meta.type_name.empty() ? type_name_of(meta.ggml_type) : meta.type_name, meta.ggml_type}};
        });
    if (!failed) return std::move(failed).failure();
    // Filled in by read_values as a side effect, so the read must have run before the result is
    // built from it. It stays empty for a tensor that owns its values.
    ggml_runtime::MappedTensorView mapped;
    auto read_values = [&]() -> std::expected<MaterializedValues, ggml_runtime::GgufTensorDataError> {
        if (quantized) {
            return transform_value(ggml_runtime::read_gguf_tensor_to_host(reader, name),
                                   [&](auto bytes) { return MaterializedValues{QuantizedTensorBytes{std::move(bytes), meta.ggml_type}}; });
        }
        return and_then(ggml_runtime::require_gguf_tensor(reader, name), [&](ggml_runtime::GgufTensorSlice slice) -> std::expected<MaterializedValues, ggml_runtime::GgufTensorDataError> {
            if (meta.ggml_type == 1 && halves_stay_mapped && reader.mapped) {
                // The halves stay in the mapping when the slice lies wholly inside it.
                const auto all = reader.mapped->bytes();
                const unsigned char* at = slice.bytes.data();
                // An f16 element takes two bytes, so 1500 elements need a slice of exactly 3000
                // bytes. The pointer tests make sure that the offset stored next is relative to
                // this mapping and that the view ends within it.
                if (slice.bytes.size() == 2 * count && at >= all.data() && at + slice.bytes.size() <= all.data() + all.size()) {
                    mapped = ggml_runtime::MappedTensorView{reader.mapped, static_cast<std::uint64_t>(at - all.data()), slice.bytes.size()};
                }
                return MaterializedValues{std::vector<std::uint16_t>{}};
            }
            auto as_values = [](auto v) { return MaterializedValues{std::move(v)}; };
            if (meta.ggml_type == 0) return transform_value(ggml_runtime::read_gguf_f32_tensor(*reader.index, slice, meta.dims), as_values);
            return transform_value(ggml_runtime::read_gguf_f16_tensor(*reader.index, slice, meta.dims), as_values);
        });
    };
    // Adds the slot and tensor name to the reader's error. It is held through a shared pointer, so
    // copies of the failure share one object.
    auto values = transform_error(read_values(), [&](ggml_runtime::GgufTensorDataError e) {
        return Error{Error::ReadFailed{slot, name, std::make_shared<const ggml_runtime::GgufTensorDataError>(std::move(e))}};
    });
    // Both shapes start as the stored dims. Only `dims` may be rewritten later; source_dims keeps
    // the pack's order.
    return transform_value(std::move(values), [&](MaterializedValues v) {
        return MaterializedWhisperTensor{bound.key, name, meta.dims, meta.dims, std::move(v), count, meta.ggml_type, std::move(mapped)};
    });
}

// The span borrows from the tensor or its mapping, so it must not be used after the tensor is
// destroyed or its values are replaced.
std::span<const std::uint16_t> f16_halves(const MaterializedWhisperTensor& t) {
    const auto* held = std::get_if<std::vector<std::uint16_t>>(&t.values);
    if (held == nullptr) return {};
    // Halves the tensor owns win over the mapping. An empty vector with no mapping gives an empty
    // span.
    if (!held->empty() || !t.mapped.mapping) return *held;
    const auto bytes = t.mapped.bytes();
    return {reinterpret_cast<const std::uint16_t*>(bytes.data()), bytes.size() / 2};
}

// Reads the prelude tensors, then the layers, then the final norm, so that is also the order in
// which the first failure is found. Only layer tensors follow the mapping flag; the convolution,
// positional and final norm tensors are always copied.
std::expected<MaterializedWhisperEncoder, Error> materialize_whisper_encoder_tensors(const WhisperEncoderTensorBinding& b,
                                                                                    const ggml_runtime::GgufTensorReader& reader,
                                                                                    bool layer_halves_stay_mapped) {
    // Refuses a binding whose layer list disagrees with its recorded layer count before any tensor
    // is read.
    if (b.layers.size() != b.n_audio_layer) {
        return materialization_error(Error::Message{fmt::format("encoder layer count mismatch: expected {}, got {}", b.n_audio_layer, b.layers.size())});
    }
    MaterializedWhisperEncoder out;
    Materializer materialize(reader);
    materialize.into(out.conv1_weight, b.conv1_weight);
    materialize.into(out.conv1_bias, b.conv1_bias);
    materialize.into(out.conv2_weight, b.conv2_weight);
    materialize.into(out.conv2_bias, b.conv2_bias);
    materialize.into(out.positional_embedding, b.positional_embedding);
    // The layers are created up front because the loop writes into them by index.
    out.layers.resize(b.layers.size());
    for (std::size_t i = 0; i < b.layers.size(); ++i) {
        materialize.all(out.layers[i].tensors, encoder_layer_tensors(b.layers[i]), layer_halves_stay_mapped);
        out.layers[i].layer = b.layers[i].layer;
    }
    materialize.into(out.layer_norm_weight, b.layer_norm_weight);
    materialize.into(out.layer_norm_bias, b.layer_norm_bias);
    return std::move(materialize).result(std::move(out));
}

// Uses a Materializer of its own, so a failure within the layer comes back as this function's
// error and the caller's Materializer records it.
std::expected<MaterializedWhisperDecoderLayer, Error> materialize_whisper_decoder_layer(const WhisperDecoderLayerTensors& layer,
                                                                                       const ggml_runtime::GgufTensorReader& reader,
                                                                                       bool halves_stay_mapped) {
    MaterializedWhisperDecoderLayer m;
    Materializer materialize(reader);
    materialize.all(m.tensors, decoder_layer_tensors(layer), halves_stay_mapped);
    m.layer = layer.layer;
    return std::move(materialize).result(std::move(m));
}

std::expected<MaterializedWhisperDecoder, Error> materialize_whisper_decoder_tensors(const WhisperDecoderTensorBinding& b,
                                                                                    const ggml_runtime::GgufTensorReader& reader,
                                                                                    bool halves_stay_mapped) {
    if (b.layers.size() != b.n_text_layer) {
        return materialization_error(Error::Message{fmt::format("decoder layer count mismatch: expected {}, got {}", b.n_text_layer, b.layers.size())});
    }
    MaterializedWhisperDecoder out;
    Materializer materialize(reader);
    out.layers.reserve(b.layers.size());
    for (const WhisperDecoderLayerTensors& layer : b.layers) {
        // An entry is appended for each layer even after a failure, but the lambda, and with it
        // the reading, is then skipped. The partly empty decoder is not returned.
        materialize.take(out.layers.emplace_back(), [&] { return materialize_whisper_decoder_layer(layer, reader, halves_stay_mapped); });
    }
    materialize.into(out.token_embedding, b.token_embedding, halves_stay_mapped);
    // Tying is recognised by both slots being bound to the same tensor name. The optional then
    // stays empty, so the embedding is not held twice, and users must fall back to
    // token_embedding.
    if (b.output_projection.name != b.token_embedding.name) {
        out.output_projection.emplace();
        materialize.into(*out.output_projection, b.output_projection, halves_stay_mapped);
    }
    materialize.into(out.positional_embedding, b.positional_embedding, halves_stay_mapped);
    materialize.into(out.layer_norm_weight, b.layer_norm_weight, halves_stay_mapped);
    materialize.into(out.layer_norm_bias, b.layer_norm_bias, halves_stay_mapped);
    return std::move(materialize).result(std::move(out));
}

// Keys view the tensors' own names and values point at the tensors, so the encoder must stay in
// place, with its names and layer list unchanged, while the index is used. If a name occurs twice,
// the first entry stays.
MaterializedEncoderIndex index_materialized_encoder_weights(const MaterializedWhisperEncoder& e) {
    MaterializedEncoderIndex index;
    // Fifteen slots per layer, plus five prelude tensors and two for the final norm: 4 layers make
    // 67 entries.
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

// The whole tensor is converted and checked first, so a non-finite value in the dropped head is an
// error too. With 10 values and n = 3 the first 7 are erased; n = 0 gives an empty vector.
std::expected<std::vector<float>, std::string> read_tensor_tail_f32(const MaterializedWhisperTensor& t, std::uint64_t n) {
    return and_then(values_as_f32(t), [&](std::vector<float> values) -> std::expected<std::vector<float>, std::string> {
        // Without this test, a larger n would put the end of the erased range before its
        // beginning.
        if (values.size() < n) return std::unexpected(fmt::format("tensor '{}' has {} values but expected at least {}", t.name, values.size(), n));
        values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(n));
        return values;
    });
}

// Returns a copy and leaves the tensor as it is, unlike prepare_whisper_f16_tensor. Values keep
// their stored order; reordering is left to transpose_linear_weight_f16.
std::expected<std::vector<std::uint16_t>, std::string> materialized_linear_to_f16(const MaterializedWhisperTensor& t) {
    std::vector<std::uint16_t> out;
    bool finite = true;
    if (const auto* f = std::get_if<std::vector<float>>(&t.values)) {
        auto halves = finite_f32_to_f16(*f);
        finite = halves.has_value();
        if (halves) out = std::move(*halves);
    } else if (std::holds_alternative<std::vector<std::uint16_t>>(t.values)) {
        const auto halves = f16_halves(t);
        out.assign(halves.begin(), halves.end());
    }
    const auto* quantized = std::get_if<QuantizedTensorBytes>(&t.values);
    FirstFailure<std::string> failed;
    // A failed conversion or a quantised tensor leaves `out` empty, so both causes are tested
    // before the count, which would hide them.
    failed.refuse_if(!finite, [&] { return fmt::format("encoder tensor '{}' materialized non-finite values", t.name); })
        .refuse_if(quantized != nullptr, [&] {
            return fmt::format("encoder tensor '{}' is quantized (ggml type {}); f16 lossy conversion path is disabled", t.name, quantized->ggml_type);
        })
        .refuse_if(out.size() != t.element_count,
                   [&] { return fmt::format("encoder tensor '{}' materialized {} values but metadata expects {}", t.name, out.size(), t.element_count); });
    return std::move(failed).result(std::move(out));
}

std::expected<std::vector<std::uint16_t>, std::string> transpose_linear_weight_f16(const std::vector<std::uint16_t>& values, std::uint64_t rows,
                                                                                  std::uint64_t cols) {
    std::uint64_t count = 0;
    // The product is checked for overflow as well as equality, since a wrapped product could match
    // the size and let the loops index past the end.
    if (__builtin_mul_overflow(rows, cols, &count) || values.size() != count) {
        return std::unexpected(fmt::format("cannot transpose linear weight with {} values for {}x{}", values.size(), rows, cols));
    }
    std::vector<std::uint16_t> out(values.size());
    for (std::uint64_t r = 0; r < rows; ++r) {
        // Moves element (r, c) from r * cols + c to c * rows + r. For 2 rows and 3 columns, a b c
        // d e f becomes a d b e c f: d, at r = 1 and c = 0, goes from index 3 to 1.
        for (std::uint64_t c = 0; c < cols; ++c) out[c * rows + r] = values[r * cols + c];
    }
    return out;
}

}  // namespace vestral::models::whisper
