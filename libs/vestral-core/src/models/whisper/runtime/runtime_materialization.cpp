/*
 * Opens a Whisper pack and builds the runtime its executor reads: tensor binding, encoder tensors,
 * decoder payloads and tokenizer. load_whisper_pack yields the source, metadata and index;
 * materialize_whisper_runtime binds the tensors, reads the encoder, brings its linear weights to
 * one layout, then adds the decoder and tokenizer. Steps run in order through FirstFailure, which
 * keeps the first error, and later steps dereference what earlier ones stored. The quote functions
 * at the end add up the heap bytes a built runtime holds, leaving out what is read in the pack's
 * mapping.
 */
#include "models/whisper/runtime/runtime_materialization.h"

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "common/retained_bytes.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_data.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::whisper {

namespace {

using EK = WhisperExecutorError::Kind;
using ggml_runtime::format_dims;

// Maps each binding error to an executor error kind: a bad context becomes InvalidMetadata, an
// absent slot MissingTensor, and the rest TensorBindingValidation with the tensor or layer as
// subject.
WhisperExecutorError binding_error(const WhisperGgufBindingError& e) {
    using B = WhisperGgufBindingError;
    return std::visit(
        [](const auto& v) -> WhisperExecutorError {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, B::InvalidContext>) {
                return WhisperExecutorError::of(EK::InvalidMetadata, v.field, v.message);
            } else if constexpr (std::is_same_v<V, B::MissingSlot>) {
                // A slot can go by several names; the first alias stands for it in the error, and
                // the fixed text covers an empty list.
                return WhisperExecutorError::of(EK::MissingTensor, v.aliases.empty() ? "unknown.whisper.tensor" : v.aliases.front());
            } else if constexpr (std::is_same_v<V, B::UnsupportedType>) {
                return WhisperExecutorError::of(EK::TensorBindingValidation, v.resolved,
                                                fmt::format("type '{}' does not satisfy expected {}", v.type_name, v.expected));
            } else if constexpr (std::is_same_v<V, B::InvalidShape>) {
                return WhisperExecutorError::of(EK::TensorBindingValidation, v.resolved,
                                                fmt::format("shape={} (expected {})", format_dims(v.dims), v.expected));
            } else if constexpr (std::is_same_v<V, B::EncoderLayerInvariant>) {
                return WhisperExecutorError::of(EK::TensorBindingValidation, fmt::format("model.encoder.layers.{}", v.layer), v.message);
            } else if constexpr (std::is_same_v<V, B::DecoderLayerInvariant>) {
                return WhisperExecutorError::of(EK::TensorBindingValidation, fmt::format("model.decoder.layers.{}", v.layer), v.message);
            } else {
                return WhisperExecutorError::of(EK::TensorBindingValidation, "model.decoder", v.message);
            }
        },
        e.v);
}

// The linear weights of an encoder layer are the slots a runtime layout can vouch for, whatever
// the naming scheme of the pack.
bool is_encoder_linear_slot(const WhisperTensorKey& key) {
    // Encoder layer kinds are offset by 5 from their slot, so kind 7 is slot 2. The subtraction
    // comes before the kind is checked, and its result counts only if is_encoder_layer_kind also
    // holds.
    const std::uint8_t slot = key.kind - 5;
    return is_encoder_layer_kind(key.kind) &&
           (slot == kEncQueryWeight || slot == kEncKeyWeight || slot == kEncValueWeight || slot == kEncOutWeight || slot == kEncFc1Weight ||
            slot == kEncFc2Weight);
}

std::expected<WhisperTokenizer, WhisperExecutorError> whisper_tokenizer_from_metadata(const ggml_runtime::GgufMetadata& metadata) {
    auto tokenizer = load_whisper_gguf_tokenizer(metadata);
    if (!tokenizer) {
        // Any loader failure gets this kind, a malformed tokenizer as well as an absent one; the
        // text tells them apart.
        return executor_failure(EK::TokenizerMissing, fmt::format("could not materialize tokenizer from preflight GGUF metadata: {}", tokenizer.error()));
    }
    return std::move(*tokenizer);
}

std::vector<WhisperEncoderLayerLayout> build_whisper_encoder_runtime_layout(const std::vector<MaterializedWhisperEncoderLayer>& layers) {
    // The order here is the order of the layout's tensors. The loop below runs to the size of the
    // layout's array and indexes this list, so the two must change together.
    constexpr EncoderLayerSlot kDescribed[] = {kEncSelfAttnNormWeight, kEncSelfAttnNormBias, kEncQueryWeight,     kEncKeyWeight,    kEncValueWeight,
                                               kEncOutWeight,          kEncFinalNormWeight,  kEncFinalNormBias,   kEncFc1Weight,    kEncFc2Weight};
    std::vector<WhisperEncoderLayerLayout> out;
    out.reserve(layers.size());
    for (const auto& layer : layers) {
        WhisperEncoderLayerLayout l;
        for (std::size_t i = 0; i < l.tensors.size(); ++i) l.tensors[i] = describe_whisper_runtime_tensor(layer.tensors[kDescribed[i]]);
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace

std::expected<LoadedWhisperPack, std::string> load_whisper_pack(const std::filesystem::path& path) {
    FirstFailure<std::string> opened;
    auto message = [](const auto& e) { return e.message; };
    std::optional<ggml_runtime::RuntimeSource> source;
    std::optional<ggml_runtime::GgufMetadata> metadata;
    std::optional<ggml_runtime::GgufTensorIndex> index;
    // Metadata and index are both read from the opened source, so this step has to come first. The
    // lambdas put off each dereference of `source` until its step runs.
    opened.put(source, [&] { return ggml_runtime::open_runtime_source(path); }, message);
    opened.put(metadata, [&] { return ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits); }, message);
    opened.put(index, [&] { return ggml_runtime::parse_gguf_tensor_index(*source, ggml_runtime::kRuntimePackParseLimits); }, message);
    return std::move(opened).result([&] {
        return LoadedWhisperPack{std::move(*source), std::move(*metadata), std::make_shared<const ggml_runtime::GgufTensorIndex>(std::move(*index))};
    });
}

// On success the tensor's dims are [in, out], whichever way round the pack stored it. Float
// weights end as f16 and are transposed if needed; quantised weights are only checked.
std::expected<void, WhisperExecutorError> prepare_whisper_encoder_linear(MaterializedWhisperTensor& t, std::uint64_t in, std::uint64_t out) {
    const std::vector<std::uint64_t> input_output{in, out};
    auto fail = [](std::string message) { return executor_failure(EK::TensorMaterialization, std::move(message)); };
    if (const auto* q = std::get_if<QuantizedTensorBytes>(&t.values)) {
        if (t.dims.size() != 2) return fail(fmt::format("encoder quantized linear tensor '{}' must be rank-2, got {}", t.name, format_dims(t.dims)));
        // Quantised bytes are not transposed here, so they must already be input-output. With in =
        // 384 and out = 1536, [384, 1536] passes and [1536, 384] is refused.
        if (t.dims != input_output) {
            return fail(fmt::format("encoder quantized linear tensor '{}' shape {} must be input-output [{}, {}] for ggml type {}", t.name,
                                    format_dims(t.dims), in, out, q->ggml_type));
        }
        return {};
    }
    // Runs before f16_halves is called below, so that f32 weights have halves to view by then.
    if (auto ok = prepare_whisper_f16_tensor(t); !ok) return ok;
    if (t.dims.size() != 2) {
        return fail(fmt::format("encoder linear tensor '{}' must be rank-2 before runtime layout preparation, got {}", t.name, format_dims(t.dims)));
    }
    std::uint64_t count = 0;
    // A wrapped product could equal the number of values by chance, so overflow is refused before
    // `count` is compared.
    if (__builtin_mul_overflow(in, out, &count)) return fail(fmt::format("encoder linear tensor '{}' dimensions overflow: {}x{}", t.name, out, in));
    const auto halves = f16_halves(t);
    // A square weight matches both orders and is taken as input-output, so a transpose can happen
    // only where in and out differ, as in fc1 and fc2.
    const bool stored_input_output = t.dims == input_output;
    if (!stored_input_output && t.dims != std::vector<std::uint64_t>{out, in}) {
        return fail(fmt::format("encoder linear tensor '{}' shape {} matches neither input-output [{}, {}] nor output-input [{}, {}]", t.name,
                                format_dims(t.dims), in, out, out, in));
    }
    // The dims alone do not prove how many values are present; the transpose below relies on
    // exactly in * out of them.
    if (halves.size() != count) return fail(fmt::format("encoder linear tensor '{}' has {} values but expected {}", t.name, halves.size(), count));
    // Stored input-output, the halves stay where they are (the pack's mapping, if they are there).
    if (!stored_input_output) {
        // The halves may be a view of the pack's mapping or of t.values, so they are copied out
        // before t.values is replaced.
        auto transposed = transpose_linear_weight_f16(std::vector<std::uint16_t>(halves.begin(), halves.end()), in, out);
        if (!transposed) return fail(transposed.error());
        t.values = std::move(*transposed);
        // Cleared together with the new values, so that no view of the old order stays beside
        // them.
        t.mapped = {};
    }
    t.dims = input_output;
    return {};
}

// The layout is judged from the slot alone and the dims are not checked. InputOutput therefore
// holds only for a tensor that prepare_whisper_encoder_linear has already accepted.
WhisperRuntimeTensorDescriptor describe_whisper_runtime_tensor(const MaterializedWhisperTensor& t) {
    return {t.name, t.dims, t.element_count, is_encoder_linear_slot(t.key) ? RuntimeLinearWeightLayout::InputOutput : RuntimeLinearWeightLayout::Unknown};
}

std::expected<MaterializedWhisperRuntime, WhisperExecutorError> materialize_whisper_runtime(const LoadedWhisperPack& pack) {
    auto metadata = read_whisper_gguf_metadata(pack.metadata);
    if (!metadata) {
        const auto& e = metadata.error();
        // An absent key and a key with a bad value are reported as different kinds; only the
        // second carries a message.
        if (e.kind == ggml_runtime::MetadataEntryError::Kind::Missing) return executor_failure(EK::MissingMetadataKey, e.key);
        return executor_failure(EK::InvalidMetadata, e.key, e.message);
    }
    FirstFailure<WhisperExecutorError> built;
    std::optional<WhisperGgufTensorBinding> binding;
    std::optional<ggml_runtime::GgufTensorReader> reader;
    std::optional<MaterializedWhisperEncoder> encoder;
    built.put(binding, [&] { return bind_whisper_gguf_tensors(whisper_gguf_dims(*metadata), *pack.index); },
              [](const WhisperGgufBindingError& e) { return binding_error(e); });
    built.put(reader, [&] { return ggml_runtime::new_gguf_tensor_reader(pack.source, pack.metadata, pack.index); }, [&](const auto& e) {
        return WhisperExecutorError::of(EK::TensorMaterialization,
                                        ggml_runtime::TensorReaderOpenError{pack.source.path_text(), e.message}.to_string());
    });
    // The layers' f16 weights are read in the pack's mapping: the runtime holds no copy of them.
    built.put(encoder, [&] { return materialize_whisper_encoder_tensors(binding->encoder, *reader, true); },
              [](const WhisperTensorMaterializationError& e) { return whisper_materialization_error(e, "encoder"); });
    // The loops below dereference `encoder` outside any deferred step, so a failure up to here has
    // to leave now.
    if (!built) return std::move(built).failure();
    for (MaterializedWhisperTensor* conv : {&encoder->conv1_weight, &encoder->conv2_weight}) {
        built.then([&] { return prepare_whisper_f16_tensor(*conv); });
    }
    for (auto& layer : encoder->layers) {
        // The widths come from bias lengths, not from the weights being checked. With d = 384 and
        // f = 1536, fc1 must map 384 to 1536 and fc2 1536 to 384.
        const std::uint64_t d = layer.tensors[kEncQueryBias].element_count;
        const std::uint64_t f = layer.tensors[kEncFc1Bias].element_count;
        const std::tuple<EncoderLayerSlot, std::uint64_t, std::uint64_t> linears[] = {
            {kEncQueryWeight, d, d}, {kEncKeyWeight, d, d}, {kEncValueWeight, d, d}, {kEncOutWeight, d, d}, {kEncFc1Weight, d, f}, {kEncFc2Weight, f, d}};
        for (auto [slot, in, out] : linears) built.then([&] { return prepare_whisper_encoder_linear(layer.tensors[slot], in, out); });
    }
    built.refuse_if(encoder->layers.size() != metadata->encoder_block_count, [&] {
        return WhisperExecutorError::of(EK::EncoderBindingSeamUnsupported, fmt::format("encoder layer count mismatch after materialization (metadata={}, materialized={})",
                                                                                       metadata->encoder_block_count, encoder->layers.size()));
    });
    std::optional<WhisperDecoderPayloads> decoder;
    std::optional<WhisperTokenizer> tokenizer;
    // The decoder goes through the same reader as the encoder, using the decoder half of the
    // binding.
    built.put(decoder, [&] { return bind_whisper_decoder_weights(binding->decoder, *reader); });
    built.put(tokenizer, [&] { return whisper_tokenizer_from_metadata(pack.metadata); });
    return std::move(built).result([&] {
        auto snapshot = std::make_shared<const ggml_runtime::GgufTensorIndexSnapshot>(pack.index->snapshot());
        // Described after the linear weights were prepared and before the encoder is moved into
        // the result; the tensor count below also needs the layers still in place.
        WhisperEncoderRuntimeLayout layout{build_whisper_encoder_runtime_layout(encoder->layers), describe_whisper_runtime_tensor(encoder->layer_norm_weight),
                                           describe_whisper_runtime_tensor(encoder->layer_norm_bias)};
        // Counts encoder tensors only: 15 for each layer and the 7 outside the layers, which
        // quote_whisper_encoder_tensors lists. Six layers give 97.
        const std::uint64_t resolved = 15 * encoder->layers.size() + 7;
        return MaterializedWhisperRuntime{std::move(*binding), std::move(snapshot),    std::move(*encoder),        std::move(layout), std::move(*decoder),
                                          std::move(*tokenizer), kWhisperMaterializationSeam, resolved, *metadata};
    });
}

namespace {

// Counts capacity rather than size, since spare room in a vector is retained too. The mapped view
// is not read, so halves left in the pack add nothing.
void tally_tensor(RetainedByteTally& sum, const MaterializedWhisperTensor& t, std::string_view label) {
    sum.add_bytes(label, t.name.capacity());
    sum.add_capacity(label, t.source_dims.capacity(), 8);
    sum.add_capacity(label, t.dims.capacity(), 8);
    if (const auto* f = std::get_if<std::vector<float>>(&t.values)) {
        sum.add_capacity(label, f->capacity(), 4);
    } else if (const auto* h = std::get_if<std::vector<std::uint16_t>>(&t.values)) {
        sum.add_capacity(label, h->capacity(), 2);
    } else {
        // Whatever is neither f32 nor f16 is taken as quantised; std::get would throw if the
        // variant gained a fourth alternative.
        sum.add_bytes(label, std::get<QuantizedTensorBytes>(t.values).bytes.capacity());
    }
}

std::expected<std::uint64_t, std::string> quote_whisper_encoder_tensors(const MaterializedWhisperEncoder& e) {
    RetainedByteTally sum;
    for (const auto* t : {&e.conv1_weight, &e.conv1_bias, &e.conv2_weight, &e.conv2_bias, &e.positional_embedding, &e.layer_norm_weight, &e.layer_norm_bias}) {
        tally_tensor(sum, *t, "whisper encoder tensor");
    }
    // Covers the layer structs themselves; the loop below adds the heap blocks their tensors own.
    sum.add_capacity("whisper encoder layers", e.layers.capacity(), sizeof(MaterializedWhisperEncoderLayer));
    for (const auto& layer : e.layers) {
        for (const auto& t : layer.tensors) tally_tensor(sum, t, "whisper encoder layer tensor");
    }
    return sum.total();
}

}  // namespace

// `total` is both input and output: the tally starts from it, so 1000 plus a tensor of 200 bytes
// gives 1200. It is written only on success, and an overflow leaves the caller's value as it was.
std::expected<void, std::string> quote_whisper_tensor_retained_bytes(const MaterializedWhisperTensor& t, std::uint64_t& total, std::string_view label) {
    RetainedByteTally sum(total);
    tally_tensor(sum, t, label);
    return and_then(sum.total(), [&](std::uint64_t quoted) -> std::expected<void, std::string> {
        total = quoted;
        return {};
    });
}

std::expected<std::uint64_t, std::string> quote_whisper_materialized_runtime(const MaterializedWhisperRuntime& runtime) {
    auto encoder = quote_whisper_encoder_tensors(runtime.encoder);
    if (!encoder) return encoder;
    RetainedByteTally sum;
    for (const auto& [name, values] : runtime.decoder.f32) {
        sum.add_bytes("whisper decoder f32 tensor name", name.capacity());
        // The largest count whose byte size fits 64 bits: 2^62 - 1 floats take 2^64 - 4 bytes,
        // while one more would wrap the product to 0. The tally cannot see a wrap that happens
        // before the call.
        if (values->size() > (std::uint64_t{1} << 62) - 1) sum.fail("whisper decoder f32 tensor payload byte count overflowed");
        sum.add_bytes("whisper decoder f32 tensor payload", values->size() * 4);
    }
    for (const auto& [name, halves] : runtime.decoder.f16) {
        sum.add_bytes("whisper decoder f16 tensor name", name.capacity());
        // Halves viewed in the pack's mapping are the pack's bytes, not held here.
        const std::uint64_t held = halves.held ? halves.held->size() : 0;
        // The same bound for two-byte values: 2^63 halves would wrap to 0 bytes.
        if (held >= (std::uint64_t{1} << 63)) sum.fail("whisper decoder f16 tensor payload byte count overflowed");
        sum.add_bytes("whisper decoder f16 tensor payload", held * 2);
    }
    for (const auto& [name, payload] : runtime.decoder.quantized) {
        sum.add_bytes("whisper decoder quantized tensor name", name.capacity());
        sum.add_bytes("whisper decoder quantized tensor payload", payload.bytes->size());
    }
    sum.add_bytes("whisper prepared decoder weights", *encoder);
    auto tokenizer = quote_whisper_tokenizer(runtime.tokenizer);
    // The failure is recorded in the tally, so total() reports it; the 0 added next only stands in
    // for the missing value.
    if (!tokenizer) sum.fail(tokenizer.error());
    sum.add_bytes("whisper prepared tokenizer", tokenizer.value_or(0));
    return sum.total();
}

}  // namespace vestral::models::whisper
