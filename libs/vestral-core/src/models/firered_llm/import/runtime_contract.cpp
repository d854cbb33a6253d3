/*
 * Turns the encoder, adapter and decoder settings in a pack's metadata into an ordered list of
 * tensor names with the shape each must have, then compares that list with the pack's tensor
 * index. The pack-level check passes the metadata validator to the shared pack check as a
 * callback. The validator reads the configs first, because the expected shapes are computed from
 * them, and stops at the first problem with its text. Building the list needs no pack, only the
 * configs, and nothing is kept between calls.
 */
#include "models/firered_llm/import/runtime_contract.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "models/qwen_decoder/decoder_contract.h"
#include "models/qwen_decoder/family_loader.h"
#include "packs/pack_contract_check.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::firered_llm {

namespace {

using registry::ExactDims;
using registry::TensorShapeContract;
using registry::VectorLen;
using ggml_runtime::MetadataEntryError;

// Wraps the piece in a full phrase, so "d_model-sized norm" becomes "expected d_model-sized norm
// vector". Pass only the middle part; the convolution kernels with more than two dimensions write
// their whole text themselves.
std::string vector_text(std::string_view piece) { return fmt::format("expected {} vector", piece); }
std::string matrix_text(std::string_view piece) { return fmt::format("expected {} matrix", piece); }

// Appends the 34 obligations of encoder block i. The caller passes d2 and d4 already checked for
// overflow, so no width is multiplied here. Adding or removing a tensor also changes the 34 in the
// caller's reserve.
void encoder_layer(std::vector<TensorShapeContract>& out, const firered_aed::FireRedConfig& c, std::uint64_t d2, std::uint64_t d4, std::uint64_t i) {
    const std::uint64_t d = c.d_model, f = c.ffn_dim;
    // Puts the block prefix on the short name, so "conv.dw.weight" in block 3 becomes
    // "enc.blk.3.conv.dw.weight". The view may point at a temporary from fmt::format, which is
    // fine because the name is copied into a new string before the call ends.
    auto add = [&](std::string_view name, registry::TensorShapeRule rule, std::string text) {
        out.push_back({fmt::format("enc.blk.{}.{}", i, name), std::move(rule), std::move(text)});
    };
    for (const char* ffn : {"ffn1", "ffn2"}) {
        add(fmt::format("{}.norm.weight", ffn), VectorLen{d}, vector_text("d_model-sized norm"));
        add(fmt::format("{}.norm.bias", ffn), VectorLen{d}, vector_text("d_model-sized norm"));
        // Matrix dimensions are listed input width first: up takes d to f and is {d, f}, down
        // takes f back to d and is {f, d}. Swapping a pair would go unnoticed only where both
        // widths are equal.
        add(fmt::format("{}.up.weight", ffn), ExactDims{{d, f}}, matrix_text("FFN up"));
        add(fmt::format("{}.up.bias", ffn), VectorLen{f}, vector_text("ffn_dim-sized FFN up bias"));
        add(fmt::format("{}.down.weight", ffn), ExactDims{{f, d}}, matrix_text("FFN down"));
        add(fmt::format("{}.down.bias", ffn), VectorLen{d}, vector_text("d_model-sized FFN down bias"));
    }
    for (const char* x : {"q", "k", "v"}) {
        add(fmt::format("attn.norm_{}.weight", x), VectorLen{d}, vector_text("d_model-sized attention norm"));
        add(fmt::format("attn.norm_{}.bias", x), VectorLen{d}, vector_text("d_model-sized attention norm"));
    }
    for (const char* x : {"q", "k", "v", "out", "pos"}) add(fmt::format("attn.{}.weight", x), ExactDims{{d, d}}, matrix_text("attention projection"));
    // Both biases are held to the full width d as one vector, not to a per-head shape.
    add("attn.pos_bias_u", VectorLen{d}, vector_text("flattened rel-pos bias"));
    add("attn.pos_bias_v", VectorLen{d}, vector_text("flattened rel-pos bias"));
    add("conv.norm.weight", VectorLen{d}, vector_text("d_model-sized conv norm"));
    add("conv.norm.bias", VectorLen{d}, vector_text("d_model-sized conv norm"));
    // The widths follow the data through the convolution. With d_model 512, pw1 expands 512 to
    // 2048, the GLU halves that to 1024, the depthwise kernel and its layer norm work on 1024, and
    // pw2 brings it back to 512.
    add("conv.pw1.weight", ExactDims{{d, d4}}, matrix_text("GLU pointwise conv1 (kernel-1 squeezed) d_model x 4*d_model"));
    add("conv.dw.weight", ExactDims{{c.conv_kernel, 1, d2}}, "expected [conv_kernel, 1, 2 x d_model] depthwise conv kernel");
    add("conv.ln.weight", VectorLen{d2}, vector_text("2*d_model-sized conv mid-block layer norm"));
    add("conv.ln.bias", VectorLen{d2}, vector_text("2*d_model-sized conv mid-block layer norm"));
    add("conv.pw2.weight", ExactDims{{d2, d}}, matrix_text("pointwise conv2 restore 2*d_model x d_model"));
    add("out_norm.weight", VectorLen{d}, vector_text("d_model-sized block out norm"));
    add("out_norm.bias", VectorLen{d}, vector_text("d_model-sized block out norm"));
}

std::string metadata_failure(const MetadataEntryError& e) {
    return registry::runtime_contract_error("firered-llm", e.to_string());
}

}  // namespace

std::expected<std::vector<TensorShapeContract>, std::string> firered_llm_tensor_obligations(const firered_aed::FireRedConfig& c,
                                                                                           const FireRedLlmAdapterConfig& adapter,
                                                                                           const FireRedLlmDecoderConfig& decoder) {
    const std::uint64_t d = c.d_model, ch = c.subsample_channels, f = c.feature_dim;
    std::uint64_t d2 = 0, d4 = 0, stacked = 0;
    // The products are written while the refuse_if arguments are evaluated. An overflowing
    // multiplication still stores a wrapped value, so the return below must come before any of
    // these widths is used in a shape.
    auto widths = FirstFailure<std::string>()
                      .refuse_if(__builtin_mul_overflow(d, 2, &d2), [&] { return "2 x encoder d_model overflowed usize"; })
                      .refuse_if(__builtin_mul_overflow(d, 4, &d4), [&] { return "4 x encoder d_model overflowed usize"; })
                      .refuse_if(__builtin_mul_overflow(d, adapter.downsample_rate, &stacked), [&] { return "encoder d_model x adapter downsample_rate overflowed usize"; })
                      .status();
    if (!widths) return std::unexpected(widths.error());
    std::vector<TensorShapeContract> out;
    // Counts 8 frontend and subsampling tensors, 34 per encoder block, 4 for the adapter, and room
    // for 12 per decoder layer plus 3. This affects allocation only; the decoder entries come from
    // the shared builder.
    out.reserve(8 + 34 * c.encoder_n_layers + 4 + 12 * decoder.n_layers + 3);
    out.push_back({"frontend.cmvn.neg_mean", VectorLen{f}, vector_text("feature_dim-sized CMVN neg_mean")});
    out.push_back({"frontend.cmvn.inv_stddev", VectorLen{f}, vector_text("feature_dim-sized CMVN inv_stddev")});
    out.push_back({"enc.subsample.conv1.weight", ExactDims{{3, 3, 1, ch}}, "expected [3, 3, 1, subsample_channels] subsampling conv1 kernel"});
    out.push_back({"enc.subsample.conv1.bias", VectorLen{ch}, vector_text("subsample_channels-sized conv1 bias")});
    out.push_back({"enc.subsample.conv2.weight", ExactDims{{3, 3, ch, ch}}, "expected [3, 3, subsample_channels, subsample_channels] subsampling conv2 kernel"});
    out.push_back({"enc.subsample.conv2.bias", VectorLen{ch}, vector_text("subsample_channels-sized conv2 bias")});
    out.push_back({"enc.subsample.out.weight", ExactDims{{c.subsample_out_dim, d}}, matrix_text("subsample projection")});
    out.push_back({"enc.subsample.out.bias", VectorLen{d}, vector_text("d_model-sized subsample bias")});
    for (std::uint64_t i = 0; i < c.encoder_n_layers; ++i) encoder_layer(out, c, d2, d4, i);
    const std::uint64_t l = adapter.llm_dim;
    // The first adapter layer takes several encoder frames side by side: an encoder width of 1280
    // and a downsample_rate of 2 give an input width of 2560.
    out.push_back({"adapter.linear1.weight", ExactDims{{stacked, l}}, matrix_text("adapter linear1 (stacked encoder frames -> llm_dim)")});
    out.push_back({"adapter.linear1.bias", VectorLen{l}, vector_text("llm_dim-sized adapter linear1 bias")});
    out.push_back({"adapter.linear2.weight", ExactDims{{l, l}}, matrix_text("adapter linear2")});
    out.push_back({"adapter.linear2.bias", VectorLen{l}, vector_text("llm_dim-sized adapter linear2 bias")});
    const auto& binding = qwen_decoder::kFireRedLlmDecoderBinding;
    // The geometry is filled by position with plain integers, so a changed order would still
    // compile and give wrong shapes. The binding supplies the tensor names for this family.
    auto contract = qwen_decoder::build_qwen_decoder_contract(
        {decoder.n_layers, decoder.d_model, decoder.n_heads, decoder.n_kv_heads, decoder.head_dim, decoder.ffn_dim, decoder.vocab_size},
        binding.layer_names, binding.tail_names, binding.family);
    if (!contract) return std::unexpected(std::move(contract.error()));
    auto layers = qwen_decoder::qwen_decoder_contract_obligations(*contract);
    if (!layers) return std::unexpected(std::move(layers.error()));
    std::ranges::move(*layers, std::back_inserter(out));
    return out;
}

std::optional<std::string> validate_firered_llm_runtime_metadata(const ggml_runtime::GgufMetadata& m, const ggml_runtime::GgufTensorIndex& index) {
    auto encoder = read_firered_llm_encoder_config(m);
    if (!encoder) return metadata_failure(encoder.error());
    auto adapter = read_firered_llm_adapter_config(m);
    if (!adapter) return metadata_failure(adapter.error());
    auto decoder = read_firered_llm_decoder_config(m);
    if (!decoder) return metadata_failure(decoder.error());
    // The tensor check alone can't find this mismatch. With llm_dim 3584 and a decoder d_model of
    // 1536, the adapter and decoder tensors could each match their own config and still not fit
    // together.
    if (adapter->llm_dim != decoder->d_model) {
        return metadata_failure({MetadataEntryError::Kind::Invalid, "firered_llm.adapter.llm_dim",
                                 fmt::format("adapter llm_dim {} != firered_llm.llm.d_model {}", adapter->llm_dim, decoder->d_model)});
    }
    auto obligations = firered_llm_tensor_obligations(*encoder, *adapter, *decoder);
    if (!obligations) return registry::runtime_tensor_contract_error(fmt::format("firered-llm runtime tensor geometry overflowed: {}", obligations.error()));
    if (auto failure = registry::check_tensor_shape_contract(index, *obligations)) {
        return registry::runtime_tensor_contract_error(registry::tensor_contract_failure_text(registry::TensorContractUser::FireRedLlm, *failure));
    }
    // Runs last, so a token list too short for the vocabulary is reported only when every tensor
    // shape has passed.
    return registry::token_list_short_of_vocabulary(m, "firered_llm.llm.vocab_size", decoder->vocab_size);
}

std::optional<std::string> check_firered_llm_runtime_contract(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, validate_firered_llm_runtime_metadata);
}

}  // namespace vestral::models::firered_llm
