/*
 * Turns the decoder tensors of a Whisper pack into named payloads that can be shared, grouped by
 * storage form: f32, f16 and quantized bytes. bind_whisper_decoder_weights drives the work: it
 * materializes the tensors, prepares the matrices as f16, describes each bound tensor in tables,
 * and then moves the values into the payload maps. Descriptions come from the binding and values
 * from the materialized decoder, so moving the values out leaves the tables intact. Errors collect
 * in one FirstFailure, which is tested before the steps that depend on it.
 */
#include "models/whisper/runtime/decoder_payloads.h"

#include <fmt/format.h>

#include <optional>

#include "common/first_failure.h"

namespace vestral::models::whisper {

namespace {

using EK = WhisperExecutorError::Kind;
using ggml_runtime::format_dims;

// The slots of a layer that go through the f16 preparation. The other slots are stored in the form
// in which they were materialized.
constexpr DecoderLayerSlot kLayerMatrices[] = {kDecSelfQueryWeight,  kDecSelfKeyWeight,    kDecSelfValueWeight, kDecSelfOutWeight, kDecCrossQueryWeight,
                                               kDecCrossKeyWeight,   kDecCrossValueWeight, kDecCrossOutWeight,  kDecFc1Weight,     kDecFc2Weight};

std::expected<WhisperDecoderTensorSpec, WhisperExecutorError> whisper_decoder_tensor_spec(const WhisperBoundTensor& t) {
    std::uint64_t count = 1;
    for (auto d : t.tensor.dims) {
        // Checked multiplication, since a wrapped product would give a small count that looks
        // plausible. Dims 384 and 51,865 give 19,916,160; an empty dims list leaves the count at
        // 1.
        if (__builtin_mul_overflow(count, d, &count)) {
            return executor_failure(EK::DecoderWeightsMissing, fmt::format("decoder tensor '{}' has overflowing element count for dims {}", t.name, format_dims(t.tensor.dims)));
        }
    }
    return WhisperDecoderTensorSpec{t.name, t.tensor.dims, count, t.tensor.ggml_type};
}

std::expected<std::vector<WhisperDecoderTensorSpec>, WhisperExecutorError> whisper_decoder_weight_table(const WhisperDecoderLayerTensors& layer) {
    std::vector<WhisperDecoderTensorSpec> rows;
    rows.reserve(kDecoderLayerSlots);
    FirstFailure<WhisperExecutorError> described;
    for (const auto* t : decoder_layer_tensors(layer)) rows.push_back(described.then([&] { return whisper_decoder_tensor_spec(*t); }));
    return std::move(described).result(std::move(rows));
}

}  // namespace

std::span<const std::uint16_t> SharedHalves::values() const {
    // `held` takes precedence; when it is null the values are read in place from the mapped bytes,
    // two bytes a half, so 10 bytes give 5 values. The span owns nothing, so this object must
    // outlive it.
    if (held) return *held;
    const auto bytes = mapped.bytes();
    return {reinterpret_cast<const std::uint16_t*>(bytes.data()), bytes.size() / 2};
}

std::expected<void, WhisperExecutorError> prepare_decoder_tensor_f16(MaterializedWhisperTensor& t) {
    return prepare_whisper_f16_tensor(t, "decoder");
}

// Takes the tensor over and moves its values into the map for their form. The checks come first,
// so a refused tensor leaves `p` unchanged, and a name already present in that map is replaced.
std::expected<void, WhisperExecutorError> store_decoder_tensor_payload(MaterializedWhisperTensor t, WhisperDecoderPayloads& p) {
    if (auto* f = std::get_if<std::vector<float>>(&t.values)) {
        if (f->size() != t.element_count) {
            return executor_failure(EK::DecoderWeightsMissing,
                        fmt::format("decoder tensor '{}' materialized {} f32 values but metadata expects {}", t.name, f->size(), t.element_count));
        }
        for (float v : *f) {
            if (is_non_finite_f32(v)) return executor_failure(EK::DecoderWeightsMissing, fmt::format("decoder tensor '{}' materialized non-finite values", t.name));
        }
        // Moving a vector carries its spare capacity along, so it is trimmed before the payload
        // takes it over.
        f->shrink_to_fit();
        p.f32.insert_or_assign(std::move(t.name), std::make_shared<const std::vector<float>>(std::move(*f)));
    } else if (auto* h = std::get_if<std::vector<std::uint16_t>>(&t.values)) {
        if (h->size() != t.element_count) {
            return executor_failure(EK::DecoderWeightsMissing,
                        fmt::format("decoder tensor '{}' materialized {} f16 values but metadata expects {}", t.name, h->size(), t.element_count));
        }
        h->shrink_to_fit();
        p.f16.insert_or_assign(std::move(t.name), SharedHalves{std::make_shared<const std::vector<std::uint16_t>>(std::move(*h)), {}});
    } else {
        auto& q = std::get<QuantizedTensorBytes>(t.values);
        // Quantized data is packed, so its byte length is not the element count, and emptiness is
        // the test made here.
        if (q.bytes.empty()) {
            return executor_failure(EK::DecoderWeightsMissing, fmt::format("decoder tensor '{}' materialized quantized type {} with empty bytes", t.name, q.ggml_type));
        }
        q.bytes.shrink_to_fit();
        p.quantized.insert_or_assign(std::move(t.name), SharedQuantizedPayload{q.ggml_type, std::make_shared<const std::vector<unsigned char>>(std::move(q.bytes))});
    }
    return {};
}

std::expected<WhisperDecoderPayloads, WhisperExecutorError> bind_whisper_decoder_weights(const WhisperDecoderTensorBinding& binding,
                                                                                        const ggml_runtime::GgufTensorReader& reader) {
    FirstFailure<WhisperExecutorError> bound;
    std::optional<MaterializedWhisperDecoder> decoder;
    bound.put(decoder, [&] { return materialize_whisper_decoder_tensors(binding, reader, true); },
              [](const WhisperTensorMaterializationError& e) { return whisper_materialization_error(e, "decoder"); });
    // Must return here: after a failure `decoder` may be empty, and the lines below dereference it
    // directly.
    if (!bound) return std::move(bound).failure();
    bound.then([&] { return prepare_decoder_tensor_f16(decoder->token_embedding); });
    if (decoder->output_projection) bound.then([&] { return prepare_decoder_tensor_f16(*decoder->output_projection); });
    for (auto& layer : decoder->layers) {
        for (auto slot : kLayerMatrices) bound.then([&] { return prepare_decoder_tensor_f16(layer.tensors[slot]); });
    }
    bound.refuse_if(binding.layers.empty(), [] { return WhisperExecutorError::of(EK::DecoderWeightsMissing, "decoder.layers is empty after GGUF binding"); });
    WhisperDecoderPayloads p;
    for (const auto& layer : binding.layers) p.layer_tables.push_back(bound.then([&] { return whisper_decoder_weight_table(layer); }));
    for (const auto* t : {&binding.token_embedding, &binding.positional_embedding, &binding.layer_norm_weight, &binding.layer_norm_bias,
                          &binding.output_projection}) {
        // Five rows are added whether or not an output projection was materialized, unlike `order`
        // below, which includes it when present.
        p.global_tensors.push_back(bound.then([&] { return whisper_decoder_tensor_spec(*t); }));
    }
    if (!bound) return std::move(bound).failure();
    // 26 tensors a layer plus 4 global ones, or 5 with an output projection: 4 layers with one
    // give 109. Each map reserves the full number, because the split between the three forms is
    // not known yet.
    p.capacity = 26 * binding.layers.size() + (decoder->output_projection ? 5 : 4);
    p.f32.reserve(p.capacity);
    p.f16.reserve(p.capacity);
    p.quantized.reserve(p.capacity);
    // Points into `decoder`, whose tensors are emptied one by one below, so nothing may read their
    // values from there afterwards.
    std::vector<MaterializedWhisperTensor*> order{&decoder->token_embedding, &decoder->positional_embedding, &decoder->layer_norm_weight,
                                                  &decoder->layer_norm_bias};
    if (decoder->output_projection) order.push_back(&*decoder->output_projection);
    for (auto& layer : decoder->layers) {
        for (auto& t : layer.tensors) order.push_back(&t);
    }
    for (auto* t : order) {
        // Halves the pack maps stay there: the payload views them.
        if (t->mapped.mapping) {
            // The null `held` makes SharedHalves::values fall through to the mapping. This path
            // skips store_decoder_tensor_payload and with it the element count check.
            p.f16.insert_or_assign(std::move(t->name), SharedHalves{nullptr, std::move(t->mapped)});
            continue;
        }
        bound.then([&] { return store_decoder_tensor_payload(std::move(*t), p); });
    }
    return std::move(bound).result(std::move(p));
}

}  // namespace vestral::models::whisper
