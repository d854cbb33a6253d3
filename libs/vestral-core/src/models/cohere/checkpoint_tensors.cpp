/*
 * Decides for each checkpoint tensor its pack name, the order of its dims, its storage type and
 * its bytes. Names go through rename tables, one for whole names and one for each kind of layer,
 * and a name found nowhere is dropped without an error. The conversion walks the checkpoint's
 * table twice: first to check the pack names, then to read and encode the data. The first refusal
 * ends the whole conversion, so callers get either the full list or an error.
 */
#include "models/cohere/checkpoint_tensors.h"

#include <fmt/format.h>

#include <set>

#include "common/expected_chain.h"
#include "pack_import/converter_request_checks.h"
#include "pack_import/layer_tensor_suffix.h"
#include "pack_import/pack_tensor_names.h"
#include "pack_import/tensor_bytes.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::cohere {

namespace {

using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using pack_import::LocalSourceImportError;
using Mapped = std::variant<MappedCohereTensor, DroppedCohereTensor>;
using pack_import::import_refusal;


// Norms, biases, batch-norm and relative-position bias tensors.
bool keeps_f32(std::string_view name) {
    // Expects the pack name, not the checkpoint's: the patterns below follow the spelling of the
    // rename tables' right-hand side.
    if (name == "fe.window" || name.ends_with(".bias")) return true;
    // The dots and underscores tie a match to a name part: "enc.blk.0.ff1.norm.weight" matches
    // ".norm." and "dec.blk.3.attn_ln.weight" matches "_ln.", while "enc.blk.0.attn.q.weight"
    // matches nothing. A new norm tensor whose pack name fits none of these would be stored as f16
    // or quantized.
    for (std::string_view part : {".norm.", "_ln.", "_norm.", ".ln.", ".bn.", "pos_bias"}) {
        if (name.find(part) != std::string_view::npos) return true;
    }
    return false;
}

// One row of a rename table. In the layer tables both sides leave out the prefix and the layer
// number, which map_layer adds back.
struct Rename {
    std::string_view checkpoint, pack;
};

// Matched by the whole name. The pack side also steers storage through keeps_f32 and the ".weight"
// tests in convert_cohere_tensors, so renaming an entry can change its type or its dims.
constexpr Rename kFixed[] = {
    {"encoder.pre_encode.out.weight", "enc.pre.out.weight"},
    {"encoder.pre_encode.out.bias", "enc.pre.out.bias"},
    {"encoder_decoder_proj.weight", "enc.proj.weight"},
    {"encoder_decoder_proj.bias", "enc.proj.bias"},
    {"transf_decoder._embedding.token_embedding.weight", "dec.emb.weight"},
    {"transf_decoder._embedding.position_embedding.pos_enc", "dec.pos.weight"},
    {"transf_decoder._embedding.layer_norm.weight", "dec.emb_ln.weight"},
    {"transf_decoder._embedding.layer_norm.bias", "dec.emb_ln.bias"},
    {"transf_decoder._decoder.final_layer_norm.weight", "dec.out_ln.weight"},
    {"transf_decoder._decoder.final_layer_norm.bias", "dec.out_ln.bias"},
    {"log_softmax.mlp.layer0.weight", "dec.head.weight"},
    {"log_softmax.mlp.layer0.bias", "dec.head.bias"},
};

// Suffixes after the layer number: "encoder.layers.3.self_attn.linear_q.weight" becomes
// "enc.blk.3.attn.q.weight". The running mean and variance have no ".weight" or ".bias" ending and
// stay f32 through the ".bn." in their pack names.
constexpr Rename kEncoderLayer[] = {
    {"norm_feed_forward1.weight", "ff1.norm.weight"}, {"norm_feed_forward1.bias", "ff1.norm.bias"},
    {"feed_forward1.linear1.weight", "ff1.up.weight"}, {"feed_forward1.linear1.bias", "ff1.up.bias"},
    {"feed_forward1.linear2.weight", "ff1.down.weight"}, {"feed_forward1.linear2.bias", "ff1.down.bias"},
    {"norm_self_att.weight", "attn.norm.weight"}, {"norm_self_att.bias", "attn.norm.bias"},
    {"self_attn.linear_q.weight", "attn.q.weight"}, {"self_attn.linear_q.bias", "attn.q.bias"},
    {"self_attn.linear_k.weight", "attn.k.weight"}, {"self_attn.linear_k.bias", "attn.k.bias"},
    {"self_attn.linear_v.weight", "attn.v.weight"}, {"self_attn.linear_v.bias", "attn.v.bias"},
    {"self_attn.linear_out.weight", "attn.out.weight"}, {"self_attn.linear_out.bias", "attn.out.bias"},
    {"self_attn.linear_pos.weight", "attn.pos.weight"}, {"self_attn.pos_bias_u", "attn.pos_bias_u"},
    {"self_attn.pos_bias_v", "attn.pos_bias_v"}, {"norm_conv.weight", "conv.norm.weight"},
    {"norm_conv.bias", "conv.norm.bias"}, {"conv.pointwise_conv1.weight", "conv.pw1.weight"},
    {"conv.pointwise_conv1.bias", "conv.pw1.bias"}, {"conv.depthwise_conv.weight", "conv.dw.weight"},
    {"conv.depthwise_conv.bias", "conv.dw.bias"}, {"conv.batch_norm.weight", "conv.bn.weight"},
    {"conv.batch_norm.bias", "conv.bn.bias"}, {"conv.batch_norm.running_mean", "conv.bn.mean"},
    {"conv.batch_norm.running_var", "conv.bn.var"}, {"conv.pointwise_conv2.weight", "conv.pw2.weight"},
    {"conv.pointwise_conv2.bias", "conv.pw2.bias"}, {"norm_feed_forward2.weight", "ff2.norm.weight"},
    {"norm_feed_forward2.bias", "ff2.norm.bias"}, {"feed_forward2.linear1.weight", "ff2.up.weight"},
    {"feed_forward2.linear1.bias", "ff2.up.bias"}, {"feed_forward2.linear2.weight", "ff2.down.weight"},
    {"feed_forward2.linear2.bias", "ff2.down.bias"}, {"norm_out.weight", "out_norm.weight"},
    {"norm_out.bias", "out_norm.bias"},
};

// The checkpoint numbers its sub-layers and the pack names them by role: first is self-attention,
// second is cross-attention, third is the feed-forward part. Each layer norm goes with the
// sub-layer of the same number.
constexpr Rename kDecoderLayer[] = {
    {"layer_norm_1.weight", "attn_ln.weight"}, {"layer_norm_1.bias", "attn_ln.bias"},
    {"first_sub_layer.query_net.weight", "attn_q.weight"}, {"first_sub_layer.query_net.bias", "attn_q.bias"},
    {"first_sub_layer.key_net.weight", "attn_k.weight"}, {"first_sub_layer.key_net.bias", "attn_k.bias"},
    {"first_sub_layer.value_net.weight", "attn_v.weight"}, {"first_sub_layer.value_net.bias", "attn_v.bias"},
    {"first_sub_layer.out_projection.weight", "attn_o.weight"}, {"first_sub_layer.out_projection.bias", "attn_o.bias"},
    {"layer_norm_2.weight", "cross_ln.weight"}, {"layer_norm_2.bias", "cross_ln.bias"},
    {"second_sub_layer.query_net.weight", "cross_q.weight"}, {"second_sub_layer.query_net.bias", "cross_q.bias"},
    {"second_sub_layer.key_net.weight", "cross_k.weight"}, {"second_sub_layer.key_net.bias", "cross_k.bias"},
    {"second_sub_layer.value_net.weight", "cross_v.weight"}, {"second_sub_layer.value_net.bias", "cross_v.bias"},
    {"second_sub_layer.out_projection.weight", "cross_o.weight"}, {"second_sub_layer.out_projection.bias", "cross_o.bias"},
    {"layer_norm_3.weight", "ffn_ln.weight"}, {"layer_norm_3.bias", "ffn_ln.bias"},
    {"third_sub_layer.dense_in.weight", "ffn_up.weight"}, {"third_sub_layer.dense_in.bias", "ffn_up.bias"},
    {"third_sub_layer.dense_out.weight", "ffn_down.weight"}, {"third_sub_layer.dense_out.bias", "ffn_down.bias"},
};

// Copies the dims, because the mapped tensor owns its list while the span only borrows the
// caller's.
std::vector<std::uint64_t> as_is(std::span<const std::uint64_t> shape) { return {shape.begin(), shape.end()}; }

// Splits "3.self_attn.linear_q.weight" into the layer 3 and the rest, then looks the rest up in
// `table`. A remainder that cannot be split is a refusal, in contrast to an unknown suffix.
std::expected<Mapped, std::string> map_layer(std::string_view remainder, std::string_view pack_prefix, std::span<const Rename> table,
                                             std::span<const std::uint64_t> shape) {
    return and_then(pack_import::parse_layer_tensor_suffix(remainder), [&](const auto& split) -> std::expected<Mapped, std::string> {
        for (const Rename& r : table) {
            if (r.checkpoint != split.rest) continue;
            std::string name = fmt::format("{}.{}.{}", pack_prefix, split.layer, r.pack);
            // Computed first because the next line moves `name` away.
            const bool f32 = keeps_f32(name);
            return MappedCohereTensor{std::move(name), as_is(shape), f32};
        }
        // A well-formed layer tensor whose suffix is not in the table is left out of the pack; it
        // does not stop the import.
        return DroppedCohereTensor{};
    });
}

// `decoded` values of `t` are as many as `dims` hold.
std::expected<void, LocalSourceImportError> check_decoded_count(const pack_import::SafetensorsTensorEntry& t, std::span<const std::uint64_t> dims,
                                                                std::uint64_t decoded) {
    // Starting from 1 makes a scalar with no dims count as one value, and any zero dim brings the
    // count to zero. The order of the dims does not matter, so reversed dims can be checked too.
    std::uint64_t count = 1;
    for (std::uint64_t d : dims) {
        if (__builtin_mul_overflow(count, d, &count)) return import_refusal(fmt::format("tensor '{}' element-count overflow for dims {}", t.name, ggml_runtime::format_dims(dims)));
    }
    if (decoded != count) {
        return import_refusal(fmt::format("Cohere tensor '{}' decoded {} values but expected {} for dims {}", t.name, decoded, count, ggml_runtime::format_dims(dims)));
    }
    return {};
}

// Reads the tensor as f32 and hands the values on only when their number fits `dims`; a read error
// passes through as it is.
std::expected<std::vector<float>, LocalSourceImportError> counted_values(const pack_import::MappedSafetensorsFile& checkpoint,
                                                                        const pack_import::SafetensorsTensorEntry& t, std::span<const std::uint64_t> dims) {
    using Counted = std::expected<std::vector<float>, LocalSourceImportError>;
    return and_then(pack_import::read_safetensors_f32_values(checkpoint, t), [&](std::vector<float> values) -> Counted {
        if (auto counted = check_decoded_count(t, dims, values.size()); !counted) return std::unexpected(std::move(counted.error()));
        return values;
    });
}

}  // namespace

// Looks at the name and shape only and reads no data, so convert_cohere_tensors can call it twice
// for each tensor. A refusal comes back as plain text, which the caller wraps.
std::expected<Mapped, std::string> map_cohere_tensor_name(std::string_view name, std::span<const std::uint64_t> shape) {
    if (name == "preprocessor.featurizer.window") return MappedCohereTensor{"fe.window", as_is(shape), true};
    if (name == "preprocessor.featurizer.fb") {
        // Only a leading dim of 1 can be left out without changing the element count. A shape of
        // [1, 128, 257] becomes {257, 128}, already with the contiguous dim first. The pack name
        // has no ".weight" ending, so the converter does not reverse it again.
        if (shape.size() != 3 || shape[0] != 1) return std::unexpected(fmt::format("Cohere featurizer.fb expected shape [1, n_mels, n_fft_bins], got {}", ggml_runtime::format_dims(shape)));
        // The front end reads its filterbank as f32 values.
        return MappedCohereTensor{"fe.mel_fb", {shape[2], shape[1]}, true};
    }
    constexpr std::string_view kPreConv = "encoder.pre_encode.conv.";
    // Keeps whatever follows the prefix: "encoder.pre_encode.conv.0.weight" becomes
    // "enc.pre.conv.0.weight". The f32 flag is off for all of these, biases included, so they take
    // the f16 or quantized path.
    if (name.starts_with(kPreConv)) return MappedCohereTensor{"enc.pre.conv." + std::string(name.substr(kPreConv.size())), as_is(shape), false};
    for (const Rename& r : kFixed) {
        // Passes the pack name, since keeps_f32 does not know the checkpoint's spelling.
        if (name == r.checkpoint) return MappedCohereTensor{std::string(r.pack), as_is(shape), keeps_f32(r.pack)};
    }
    constexpr std::string_view kEncoderLayers = "encoder.layers.", kDecoderLayers = "transf_decoder._decoder.layers.";
    if (name.starts_with(kEncoderLayers)) return map_layer(name.substr(kEncoderLayers.size()), "enc.blk", kEncoderLayer, shape);
    if (name.starts_with(kDecoderLayers)) return map_layer(name.substr(kDecoderLayers.size()), "dec.blk", kDecoderLayer, shape);
    return DroppedCohereTensor{};
}

// Returns the tensors in the order of the checkpoint's table, with the dropped ones left out.
// Norms and the like stay f32 whatever quantization is requested.
std::expected<std::vector<OwnedPackTensor>, LocalSourceImportError> convert_cohere_tensors(const pack_import::MappedSafetensorsFile& checkpoint,
                                                                                           pack_import::ImportQuantization quantization) {
    // A name the mapping refuses is refused in its words below.
    const auto pack_name = [](const auto& t) -> std::optional<std::string> {
        // Gives no name both for a dropped tensor and for a refused one; the main loop tells the
        // two apart.
        auto mapped = map_cohere_tensor_name(t.name, t.shape);
        const auto* m = mapped ? std::get_if<MappedCohereTensor>(&*mapped) : nullptr;
        return m ? std::optional(m->name) : std::nullopt;
    };
    // Runs over the whole table before any tensor data is read, so a bad name is reported without
    // converting anything first.
    if (auto names = pack_import::check_pack_tensor_names(checkpoint.table().tensors, pack_name); !names) return std::unexpected(names.error());
    std::set<std::string, std::less<>> seen;
    std::vector<OwnedPackTensor> out;
    for (const auto& t : checkpoint.table().tensors) {
        auto mapped = map_cohere_tensor_name(t.name, t.shape);
        if (!mapped) return import_refusal(std::move(mapped.error()));
        auto* m = std::get_if<MappedCohereTensor>(&*mapped);
        if (!m) continue;
        // `insert` reports false when the name is already there. Two checkpoint tensors under one
        // pack name are refused rather than one replacing the other.
        if (!seen.insert(m->name).second) return import_refusal(fmt::format("Cohere import mapped duplicate destination tensor '{}'", m->name));
        // Linear and convolution weights list the contiguous dim first; the two tables keep
        // [rows, width] over their row-major bytes.
        std::vector<std::uint64_t> dims = m->dims;
        const bool table = m->name == "dec.emb.weight" || m->name == "dec.pos.weight";
        // Only the listing of the dims is reversed, the bytes stay where they are: a linear weight
        // of [1280, 640] becomes {640, 1280}. Rank-1 tensors need no change.
        if (!table && dims.size() >= 2 && (m->name.ends_with(".weight") || m->name.find("pos_bias") != std::string::npos)) {
            dims.assign(m->dims.rbegin(), m->dims.rend());
        }
        // The f32 branch below leaves the type at its default; the other two set it.
        OwnedPackTensor tensor{m->name, dims};
        // Quantization blocks run along a row: a table's rows are its width, the second listed dim.
        const std::uint64_t row_length = dims.size() == 2 ? dims[table ? 1 : 0] : 0;
        // Q8_0 packs 32 values to a block, so a row must divide evenly: a width of 1000 leaves 8
        // over and the tensor goes to f16. Weights of rank 3 and above, such as convolution
        // kernels, are not quantized either.
        const bool eligible = quantization != pack_import::ImportQuantization::None && m->name.ends_with(".weight") && dims.size() == 2 && row_length % 32 == 0;
        // Tested before `eligible`, because a rank-2 weight marked f32 could otherwise be
        // quantized.
        if (m->keep_f32) {
            auto values = counted_values(checkpoint, t, dims);
            if (!values) return std::unexpected(values.error());
            tensor.bytes = pack_import::f32_bytes(*values);
        } else if (eligible) {
            // No decoded vector exists on this path, so the count comes from the tensor's entry in
            // the checkpoint.
            if (auto counted = check_decoded_count(t, dims, pack_import::safetensors_element_count(t)); !counted) return std::unexpected(counted.error());
            // The requested type is used only outside the encoder and for rows that are a multiple
            // of 256. A decoder width of 1024 gets it, while 1056 leaves 32 over and falls back to
            // Q8_0, as does every eligible "enc." weight.
            tensor.type = row_length % 256 != 0 || m->name.starts_with("enc.") ? GgufPackTensorType::Q8_0 : pack_import::quantized_import_type(quantization);
            // The quantizer takes the row length first. A table of [16384, 1024] is passed as
            // {1024, 16384}, while the pack keeps [16384, 1024]; other weights were already
            // reversed above.
            const std::vector<std::uint64_t> rows_first = table ? std::vector<std::uint64_t>{dims[1], dims[0]} : dims;
            auto bytes = pack_import::quantize_entry(checkpoint, t, tensor.type, rows_first, [&](const ggml_runtime::GgufWriteError& error) {
                return LocalSourceImportError::text(fmt::format("Cohere quantization failed for tensor '{}' -> '{}' ({}): {}", t.name, m->name,
                                                                ggml_runtime::pack_tensor_type_name(tensor.type), error.message));
            });
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            tensor.bytes = std::move(*bytes);
        } else {
            // Takes everything left over: imports without quantization, rows not divisible by 32,
            // and higher-rank weights.
            auto halves = pack_import::read_safetensors_f16_bytes(checkpoint, t);
            if (!halves) return std::unexpected(halves.error());
            tensor.type = GgufPackTensorType::F16;
            tensor.bytes = std::move(*halves);
        }
        out.push_back(std::move(tensor));
    }
    return out;
}

}  // namespace vestral::models::cohere
