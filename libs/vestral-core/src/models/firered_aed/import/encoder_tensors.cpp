/*
 * Renames checkpoint tensors by table and converts each to the pack's dimension order and element
 * type. A lookup yields the pack name together with a kind, and that kind alone decides which rank
 * is accepted, how the dimensions are rearranged and whether the tensor may be quantized. The
 * lookup takes its tables as arguments, so the decoder's names go through the same code as the
 * encoder's.
 */
#include "models/firered_aed/import/encoder_tensors.h"

#include <fmt/format.h>

#include "pack_import/layer_tensor_suffix.h"
#include "pack_import/tensor_bytes.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::firered_aed {

namespace {

using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using ggml_runtime::format_dims;
using pack_import::LocalSourceImportError;
using Dims = std::vector<std::uint64_t>;
using Kind = FireRedTensorKind;
using pack_import::import_refusal;

// The convolution weights and the positional table are ConvTable and stay F16; among these entries
// only the out projection can be quantized.
constexpr FireRedRename kEncoderTopLevel[] = {
    {"encoder.input_preprocessor.conv.0.weight", "enc.subsample.conv1.weight", Kind::ConvTable},
    {"encoder.input_preprocessor.conv.0.bias", "enc.subsample.conv1.bias", Kind::F32Vector},
    {"encoder.input_preprocessor.conv.2.weight", "enc.subsample.conv2.weight", Kind::ConvTable},
    {"encoder.input_preprocessor.conv.2.bias", "enc.subsample.conv2.bias", Kind::F32Vector},
    {"encoder.input_preprocessor.out.weight", "enc.subsample.out.weight", Kind::Linear},
    {"encoder.input_preprocessor.out.bias", "enc.subsample.out.bias", Kind::F32Vector},
    {"encoder.positional_encoding.pe", "enc.pos_enc.pe", Kind::ConvTable},
};

// A layer's tensors with the layer number already removed. batch_norm has only a weight and a bias
// here, stored as conv.ln, so running statistics in a checkpoint would find no entry.
constexpr FireRedRename kEncoderLayer[] = {
    {"ffn1.net.0.weight", "ffn1.norm.weight", Kind::F32Vector},
    {"ffn1.net.0.bias", "ffn1.norm.bias", Kind::F32Vector},
    {"ffn1.net.1.weight", "ffn1.up.weight", Kind::Linear},
    {"ffn1.net.1.bias", "ffn1.up.bias", Kind::F32Vector},
    {"ffn1.net.4.weight", "ffn1.down.weight", Kind::Linear},
    {"ffn1.net.4.bias", "ffn1.down.bias", Kind::F32Vector},
    {"mhsa.layer_norm_q.weight", "attn.norm_q.weight", Kind::F32Vector},
    {"mhsa.layer_norm_q.bias", "attn.norm_q.bias", Kind::F32Vector},
    {"mhsa.layer_norm_k.weight", "attn.norm_k.weight", Kind::F32Vector},
    {"mhsa.layer_norm_k.bias", "attn.norm_k.bias", Kind::F32Vector},
    {"mhsa.layer_norm_v.weight", "attn.norm_v.weight", Kind::F32Vector},
    {"mhsa.layer_norm_v.bias", "attn.norm_v.bias", Kind::F32Vector},
    {"mhsa.w_qs.weight", "attn.q.weight", Kind::Linear},
    {"mhsa.w_ks.weight", "attn.k.weight", Kind::Linear},
    {"mhsa.w_vs.weight", "attn.v.weight", Kind::Linear},
    {"mhsa.fc.weight", "attn.out.weight", Kind::Linear},
    {"mhsa.linear_pos.weight", "attn.pos.weight", Kind::Linear},
    {"mhsa.pos_bias_u", "attn.pos_bias_u", Kind::RelPosBias},
    {"mhsa.pos_bias_v", "attn.pos_bias_v", Kind::RelPosBias},
    {"conv.pre_layer_norm.weight", "conv.norm.weight", Kind::F32Vector},
    {"conv.pre_layer_norm.bias", "conv.norm.bias", Kind::F32Vector},
    {"conv.pointwise_conv1.weight", "conv.pw1.weight", Kind::Pointwise},
    {"conv.depthwise_conv.weight", "conv.dw.weight", Kind::ConvTable},
    {"conv.batch_norm.weight", "conv.ln.weight", Kind::F32Vector},
    {"conv.batch_norm.bias", "conv.ln.bias", Kind::F32Vector},
    {"conv.pointwise_conv2.weight", "conv.pw2.weight", Kind::Pointwise},
    {"ffn2.net.0.weight", "ffn2.norm.weight", Kind::F32Vector},
    {"ffn2.net.0.bias", "ffn2.norm.bias", Kind::F32Vector},
    {"ffn2.net.1.weight", "ffn2.up.weight", Kind::Linear},
    {"ffn2.net.1.bias", "ffn2.up.bias", Kind::F32Vector},
    {"ffn2.net.4.weight", "ffn2.down.weight", Kind::Linear},
    {"ffn2.net.4.bias", "ffn2.down.bias", Kind::F32Vector},
    {"layer_norm.weight", "out_norm.weight", Kind::F32Vector},
    {"layer_norm.bias", "out_norm.bias", Kind::F32Vector},
};

// Checks the rank a kind requires and gives the pack's dimensions. Safetensors shapes list the
// innermost dimension last and ggml lists it first, so most kinds are reversed: a linear weight
// [5120, 1280] becomes [1280, 5120] over the same row-major data.
std::expected<Dims, LocalSourceImportError> encoder_pack_dims(Kind kind, const Dims& source, std::string_view label) {
    switch (kind) {
        case Kind::F32Vector:
            if (source.size() != 1) return import_refusal(fmt::format("{} f32-vector tensor must be rank 1, got {}", label, format_dims(source)));
            return source;
        case Kind::RelPosBias:
            if (source.size() != 2) return import_refusal(fmt::format("{} rel-pos bias must be rank 2, got {}", label, format_dims(source)));
            // The two bias tables are flattened to one vector, head after head: [20, 64] becomes
            // [1280], which is d_model.
            return Dims{source[0] * source[1]};
        case Kind::Linear:
            if (source.size() != 2) return import_refusal(fmt::format("{} linear weight must be rank 2, got {}", label, format_dims(source)));
            return Dims{source[1], source[0]};
        case Kind::Pointwise:
            // The trailing kernel size of 1 is dropped, which makes the convolution an ordinary
            // matrix that can be quantized like a linear weight.
            if (source.size() != 3 || source[2] != 1) return import_refusal(fmt::format("{} pointwise conv must be [out, in, 1], got {}", label, format_dims(source)));
            return Dims{source[1], source[0]};
        case Kind::ConvTable:
            if (source.size() < 2) return import_refusal(fmt::format("{} conv/table tensor must be rank >= 2, got {}", label, format_dims(source)));
            return Dims(source.rbegin(), source.rend());
    }
    return source;
}

// The encoder and the adapter keep Q8_0 at most: their roles have that quantization floor.
GgufPackTensorType encoder_quantized_type(std::string_view pack_name, std::uint64_t input_width, pack_import::ImportQuantization q) {
    using Q = pack_import::ImportQuantization;
    // The K types pack 256 values to a block, so a row width that is no multiple of 256 falls back
    // to Q8_0, whose blocks hold 32. A decoder matrix of width 1280 can take Q3_K or Q4_K; one of
    // width 1184 = 37 * 32 gets Q8_0.
    if (pack_name.starts_with("enc.") || pack_name.starts_with("adapter.") || input_width % 256 != 0 || q == Q::Q8_0) return GgufPackTensorType::Q8_0;
    return q == Q::Q3_K ? GgufPackTensorType::Q3_K : GgufPackTensorType::Q4_K;
}

}  // namespace

// Whole names are tried first, then names under the layer stack.
// "encoder.layer_stack.3.mhsa.w_qs.weight" loses its prefix, splits into layer 3 and
// "mhsa.w_qs.weight", and becomes "enc.blk.3.attn.q.weight". `stack_prefix` must end with its dot
// so that the layer number comes next. An unknown name is an empty result, not an error, which
// lets a caller try another table.
std::optional<FireRedMappedTensor> map_firered_renamed_tensor(std::string_view name, std::span<const FireRedRename> top_level, std::string_view stack_prefix,
                                                              std::string_view stack_pack, std::span<const FireRedRename> stack) {
    for (const FireRedRename& r : top_level) {
        if (name == r.source) return FireRedMappedTensor{std::string(r.pack), r.kind};
    }
    if (!name.starts_with(stack_prefix)) return std::nullopt;
    auto split = pack_import::parse_layer_tensor_suffix(name.substr(stack_prefix.size()));
    if (!split) return std::nullopt;
    for (const FireRedRename& r : stack) {
        if (r.source == split->rest) return FireRedMappedTensor{fmt::format("{}.{}.{}", stack_pack, split->layer, r.pack), r.kind};
    }
    return std::nullopt;
}

std::optional<FireRedMappedTensor> map_firered_encoder_tensor_name(std::string_view name) {
    return map_firered_renamed_tensor(name, kEncoderTopLevel, "encoder.layer_stack.", "enc.blk", kEncoderLayer);
}

// Picks one of three encodings: quantized for matrices where the request and the width allow it,
// F32 for vectors, F16 for the rest. `label` only opens the refusal texts. The dimensions are
// settled first because the choice depends on the pack's row width.
std::expected<OwnedPackTensor, LocalSourceImportError> convert_firered_tensor(const pack_import::MappedSafetensorsFile& file,
                                                                              const pack_import::SafetensorsTensorEntry& t, const FireRedMappedTensor& m,
                                                                              pack_import::ImportQuantization q, std::string_view label) {
    auto dims = encoder_pack_dims(m.kind, t.shape, label);
    if (!dims) return std::unexpected(std::move(dims.error()));
    // F32 is only the starting type and holds for the vector branch; the other two branches must
    // set the type along with the bytes.
    OwnedPackTensor out{m.name, std::move(*dims), {}, GgufPackTensorType::F32};
    const bool matrix = m.kind == Kind::Linear || m.kind == Kind::Pointwise;
    // dims[0] is the row length after the reversal, and each row must fill whole blocks of at
    // least 32 values. A matrix of width 1000 fails this test and is stored as F16 even when
    // quantization was asked for.
    if (q != pack_import::ImportQuantization::None && matrix && m.name.ends_with(".weight") && out.dims[0] % 32 == 0) {
        out.type = encoder_quantized_type(m.name, out.dims[0], q);
        auto bytes = pack_import::quantized_entry_bytes(label, t.name, m.name, file, t, out.type, out.dims);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        out.bytes = std::move(*bytes);
        return out;
    }
    // Norms, biases and position biases keep full precision whatever `q` says.
    if (m.kind == Kind::F32Vector || m.kind == Kind::RelPosBias) {
        auto values = pack_import::read_safetensors_f32_values(file, t);
        if (!values) return std::unexpected(std::move(values.error()));
        out.bytes = pack_import::f32_bytes(*values);
        return out;
    }
    // What is left are convolution weights and tables, and the matrices that were not quantized.
    auto halves = pack_import::read_safetensors_f16_bytes(file, t);
    if (!halves) return std::unexpected(std::move(halves.error()));
    out.type = GgufPackTensorType::F16;
    out.bytes = std::move(*halves);
    return out;
}

// The result has one dimension, the number of values; a caller with a table sets `dims` itself, as
// the mel filters do.
OwnedPackTensor firered_f32_tensor(std::string name, std::span<const float> values) {
    return {std::move(name), {values.size()}, pack_import::f32_bytes(values), GgufPackTensorType::F32};
}

}  // namespace vestral::models::firered_aed
