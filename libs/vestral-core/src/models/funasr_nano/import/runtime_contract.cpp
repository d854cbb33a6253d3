/*
 * Decides whether a pack's metadata and tensor index describe a model the runtime can build. Three
 * readers turn the keys into typed records, each bounding single values before relating them. The
 * obligation builders expand a record into the tensor names and shapes it implies, and the
 * validator joins these with the shared decoder's list and holds the index against the whole. The
 * builders expect a record that came from the matching reader, since they multiply, divide and
 * loop on its values relying on the reader's checks.
 */
#include "models/funasr_nano/import/runtime_contract.h"

#include <fmt/format.h>

#include <cassert>
#include <limits>
#include <span>
#include <utility>

#include "common/first_failure.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "models/qwen_decoder/family_loader.h"
#include "packs/declared_layer_counts.h"
#include "packs/gguf_size_keys.h"
#include "packs/pack_contract_check.h"
#include "registry/runtime_contracts.h"
#include "registry/sanm_contract.h"
#include "registry/tensor_shape_contract.h"

namespace vestral::models::funasr_nano {

namespace {

using ggml_runtime::GgufMetadata;
using registry::ExactDims;
using registry::VectorLen;

MetadataError invalid(std::string_view key, std::string message) { return {MetadataError::Kind::Invalid, std::string(key), std::move(message)}; }

// Dims are in ggml order, input width first, so a projection from 512 to 2048 is {512, 2048}, the
// reverse of the checkpoint's outermost-first shapes.
TensorObligation exact(std::string name, std::vector<std::uint64_t> dims, std::string_view message) {
    return {std::move(name), ExactDims{std::move(dims)}, std::string(message)};
}
TensorObligation vector_of(std::string name, std::uint64_t n, std::string_view message) { return {std::move(name), VectorLen{n}, std::string(message)}; }

}  // namespace

std::expected<FunasrNanoEncoderMetadata, MetadataError> read_funasr_nano_encoder_metadata(const GgufMetadata& metadata) {
    FunasrNanoEncoderMetadata e;
    // Each row gives the key, the field to fill and the largest value accepted. The limits keep
    // later products small: n_heads × head_dim stays at or below 1024 × 8192 = 8388608.
    const ggml_runtime::GgufSizeKey keys[] = {
        {"funasr.enc.n_layers", &e.n_layers, ggml_runtime::kPackLayerCeiling},       {"funasr.enc.tp_blocks", &e.tp_blocks, ggml_runtime::kPackLayerCeiling},
        {"funasr.enc.d_model", &e.d_model, 65536},       {"funasr.enc.n_heads", &e.n_heads, 1024},
        {"funasr.enc.head_dim", &e.head_dim, 8192},      {"funasr.enc.ffn_dim", &e.ffn_dim, 262144},
        {"funasr.enc.fsmn_kernel", &e.fsmn_kernel, 4096}, {"funasr.enc.feature_dim", &e.feature_dim, 4096},
    };
    FirstFailure<MetadataError> read;
    read.take(ggml_runtime::read_gguf_sizes(metadata, keys));
    // Leaves before the cross checks, which would otherwise work on fields that were not filled.
    if (!read) return std::move(read).failure();
    read.then([&] { return ggml_runtime::check_gguf_head_width("funasr.enc.head_dim", e.n_heads, e.head_dim, e.d_model); });
    // The import applies the same rule to its JSON; a pack is checked again from its own keys.
    read.refuse_if(e.fsmn_kernel % 2 == 0,
                   [&] { return invalid("funasr.enc.fsmn_kernel", fmt::format("fsmn kernel {} must be odd (symmetric padding)", e.fsmn_kernel)); });
    return std::move(read).result(e);
}

std::expected<FunasrNanoAdaptorMetadata, MetadataError> read_funasr_nano_adaptor_metadata(const GgufMetadata& metadata) {
    FunasrNanoAdaptorMetadata a;
    const ggml_runtime::GgufSizeKey keys[] = {
        {"funasr.adp.n_layers", &a.n_layers, ggml_runtime::kPackLayerCeiling},
        {"funasr.adp.n_heads", &a.n_heads, 1024},
        {"funasr.adp.encoder_dim", &a.encoder_dim, 65536},
        {"funasr.adp.llm_dim", &a.llm_dim, 65536},
    };
    FirstFailure<MetadataError> read;
    read.take(ggml_runtime::read_gguf_sizes(metadata, keys));
    // This return has to stay ahead of the checks below: the condition passed to refuse_if is
    // computed before the call, so an n_heads of 0 would divide by zero there whatever
    // FirstFailure does with the result.
    if (!read) return std::move(read).failure();
    std::uint64_t widened = 0;
    // Only the overflow flag is used. The product is formed again in
    // funasr_nano_adaptor_obligations, which relies on this refusal.
    const bool widening_overflows = __builtin_mul_overflow(a.encoder_dim, kAdaptorMlpExpansion, &widened);
    read.refuse_if(a.llm_dim % a.n_heads != 0,
                   [&] { return invalid("funasr.adp.n_heads", fmt::format("llm_dim {} is not a multiple of n_heads {}", a.llm_dim, a.n_heads)); });
    read.refuse_if(widening_overflows, [&] {
        return invalid("funasr.adp.encoder_dim", fmt::format("encoder_dim {} * adaptor MLP expansion {} overflows", a.encoder_dim, kAdaptorMlpExpansion));
    });
    // The blocks' FFN width is llm_dim / 4 with no remainder: 1024 gives 256, and 1022 is refused.
    read.refuse_if(a.llm_dim % kAdaptorFfnReduction != 0, [&] {
        return invalid("funasr.adp.llm_dim", fmt::format("llm_dim {} is not a multiple of adaptor FFN reduction {}", a.llm_dim, kAdaptorFfnReduction));
    });
    return std::move(read).result(a);
}

std::expected<FunasrNanoLlmMetadata, MetadataError> read_funasr_nano_llm_metadata(const GgufMetadata& metadata) {
    FunasrNanoLlmMetadata l;
    const ggml_runtime::GgufSizeKey keys[] = {
        {"funasr.llm.n_layers", &l.n_layers, ggml_runtime::kPackLayerCeiling},         {"funasr.llm.d_model", &l.d_model, 65536},
        {"funasr.llm.n_heads", &l.n_heads, 1024},          {"funasr.llm.n_kv_heads", &l.n_kv_heads, 1024},
        {"funasr.llm.head_dim", &l.head_dim, 1024},        {"funasr.llm.ffn_dim", &l.ffn_dim, 262144},
        {"funasr.llm.vocab_size", &l.vocab_size, decoding::kMaxGgufBpeTokens}, {"funasr.llm.max_positions", &l.max_positions, 1048576},
    };
    // The same table serves twice, first for reading the ids and then for checking them against
    // the vocabulary. It holds pointers into the record, so the second call sees the values stored
    // by the first.
    const ggml_runtime::GgufTokenIdKey ids[] = {{"funasr.llm.chatml_im_start_token_id", &l.chatml_im_start_token_id},
                                                {"funasr.llm.chatml_im_end_token_id", &l.chatml_im_end_token_id},
                                                {"funasr.llm.endoftext_token_id", &l.endoftext_token_id}};
    FirstFailure<MetadataError> read;
    read.take(ggml_runtime::read_gguf_sizes(metadata, keys, ids));
    if (!read) return std::move(read).failure();
    read.then([&] { return ggml_runtime::check_gguf_head_groups("funasr.llm.n_kv_heads", l.n_heads, l.n_kv_heads); });
    read.then([&] { return ggml_runtime::check_gguf_token_ids(ids, l.vocab_size); });
    return std::move(read).result(l);
}

std::vector<TensorObligation> funasr_nano_encoder_obligations(const FunasrNanoEncoderMetadata& e) {
    std::vector<TensorObligation> out;
    auto blocks = [&](std::string_view prefix, std::uint64_t count) {
        for (std::uint64_t i = 0; i < count; ++i) {
            // Only the first enc.blk takes raw feature rows: it maps 560 to 512, for example, and
            // the later ones map 512 to 512. Block 0 of tp.blk follows the encoder blocks, so its
            // input is already d_model wide.
            const std::uint64_t input = prefix == "enc.blk" && i == 0 ? e.feature_dim : e.d_model;
            auto block = registry::sanm_block_contract(fmt::format("{}.{}", prefix, i), {input, e.d_model, e.ffn_dim, e.fsmn_kernel});
            out.insert(out.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
        }
    };
    // With 50 encoder and 20 tp blocks the list comes to 70 × 13 + 4 = 914 obligations.
    blocks("enc.blk", e.n_layers);
    blocks("tp.blk", e.tp_blocks);
    auto tails = registry::sanm_tail_norm_contract(e.d_model);
    out.insert(out.end(), std::make_move_iterator(tails.begin()), std::make_move_iterator(tails.end()));
    return out;
}

std::vector<TensorObligation> funasr_nano_adaptor_obligations(const FunasrNanoAdaptorMetadata& a) {
    // The adaptor reader refused every record these would not hold for.
    assert(a.encoder_dim <= std::numeric_limits<std::uint64_t>::max() / kAdaptorMlpExpansion && "adapter parse admits only non-overflowing MLP intermediate");
    assert(a.llm_dim % kAdaptorFfnReduction == 0 && "adapter parse admits only FFN-reducible llm_dim");
    // An encoder_dim of 512 and an llm_dim of 1024 give an mlp of 2048 and an ffn of 256. The
    // asserts above vanish in a build with NDEBUG, so the record must come from the adaptor
    // reader.
    const std::uint64_t e = a.encoder_dim, l = a.llm_dim, mlp = kAdaptorMlpExpansion * e, ffn = l / kAdaptorFfnReduction;
    std::vector<TensorObligation> out{
        exact("adaptor.linear1.weight", {e, mlp}, "adaptor linear1 must be ggml [encoder_dim, mlp_intermediate] for mul_mat"),
        vector_of("adaptor.linear1.bias", mlp, "adaptor linear1 bias must span mlp_intermediate"),
        exact("adaptor.linear2.weight", {mlp, l}, "adaptor linear2 must be ggml [mlp_intermediate, llm_dim] for mul_mat"),
        vector_of("adaptor.linear2.bias", l, "adaptor linear2 bias must span llm_dim"),
    };
    for (std::uint64_t i = 0; i < a.n_layers; ++i) {
        // Gives names such as adaptor.blk.0.attn.q.weight. The pack's index is matched on these
        // strings, so changing a suffix here makes packs written with the old name fail the
        // contract.
        auto n = [i](std::string_view suffix) { return fmt::format("adaptor.blk.{}.{}", i, suffix); };
        out.push_back(vector_of(n("attn.norm.weight"), l, "adaptor attention pre-norm gamma must span llm_dim"));
        out.push_back(vector_of(n("attn.norm.bias"), l, "adaptor attention pre-norm beta must span llm_dim"));
        // Query, key and value keep the full llm_dim on both sides, because the heads divide that
        // width rather than add to it. That is why n_heads appears in no shape here.
        for (std::string_view p : {"q", "k", "v"}) {
            out.push_back(exact(n(fmt::format("attn.{}.weight", p)), {l, l},
                                fmt::format("adaptor attention {} projection must be ggml [llm_dim, llm_dim] for mul_mat", p == "q" ? "Q" : p == "k" ? "K" : "V")));
            out.push_back(vector_of(n(fmt::format("attn.{}.bias", p)), l, "adaptor attention projection bias must span llm_dim"));
        }
        out.push_back(exact(n("attn.out.weight"), {l, l}, "adaptor attention output projection must be ggml [llm_dim, llm_dim] for mul_mat"));
        out.push_back(vector_of(n("attn.out.bias"), l, "adaptor attention output bias must span llm_dim"));
        out.push_back(vector_of(n("ffn.norm.weight"), l, "adaptor FFN pre-norm gamma must span llm_dim"));
        out.push_back(vector_of(n("ffn.norm.bias"), l, "adaptor FFN pre-norm beta must span llm_dim"));
        // Despite its name the up projection narrows, from 1024 to 256 for example, and the down
        // projection restores llm_dim.
        out.push_back(exact(n("ffn.up.weight"), {l, ffn}, "adaptor FFN up projection must be ggml [llm_dim, ffn_intermediate] for mul_mat"));
        out.push_back(vector_of(n("ffn.up.bias"), ffn, "adaptor FFN up bias must span ffn_intermediate"));
        out.push_back(exact(n("ffn.down.weight"), {ffn, l}, "adaptor FFN down projection must be ggml [ffn_intermediate, llm_dim] for mul_mat"));
        out.push_back(vector_of(n("ffn.down.bias"), l, "adaptor FFN down bias must span llm_dim"));
    }
    return out;
}

// The set covers the blocks as well as the tail norms. Taking the names from the obligation list
// keeps binding and validation on the same tensors.
std::set<std::string, std::less<>> collect_funasr_encoder_tail_obligations(const FunasrNanoEncoderMetadata& encoder) {
    return registry::contract_tensor_names(funasr_nano_encoder_obligations(encoder));
}

std::set<std::string, std::less<>> collect_funasr_adaptor_obligations(const FunasrNanoAdaptorMetadata& adaptor) {
    return registry::contract_tensor_names(funasr_nano_adaptor_obligations(adaptor));
}

// Returns the first failure as text. The records come first since the tensor list is derived from
// them, and the index is consulted only once the whole list exists.
std::optional<std::string> validate_funasr_nano_pack_contract(const GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index) {
    auto metadata_failure = [](const MetadataError& e) {
        return registry::runtime_contract_error("funasr-nano", e.to_string());
    };
    auto encoder = read_funasr_nano_encoder_metadata(metadata);
    if (!encoder) return metadata_failure(encoder.error());
    auto adaptor = read_funasr_nano_adaptor_metadata(metadata);
    if (!adaptor) return metadata_failure(adaptor.error());
    auto llm = read_funasr_nano_llm_metadata(metadata);
    if (!llm) return metadata_failure(llm.error());

    std::vector<TensorObligation> obligations = funasr_nano_encoder_obligations(*encoder);
    for (auto& o : funasr_nano_adaptor_obligations(*adaptor)) obligations.push_back(std::move(o));
    const auto& binding = qwen_decoder::kFunAsrNanoDecoderBinding;
    // The decoder's part is built by the shared Qwen code from the geometry and this family's
    // tensor names. Building the contract and listing its obligations can each fail, and both
    // failures carry the binding's own prefix.
    auto contract = qwen_decoder::build_qwen_decoder_contract(llm->decoder_geometry(), binding.layer_names, binding.tail_names, binding.family);
    if (!contract) return registry::runtime_tensor_contract_error(fmt::format("{}{}", binding.contract_failure, contract.error()));
    auto decoder = qwen_decoder::qwen_decoder_contract_obligations(*contract);
    if (!decoder) return registry::runtime_tensor_contract_error(fmt::format("{}{}", binding.contract_failure, decoder.error()));
    for (auto& o : *decoder) obligations.push_back(std::move(o));
    // The limit applies to the three parts together and comes before the index check, because the
    // layer counts come from the pack and the list grows with them.
    if (obligations.size() > kFunasrNanoObligationCeiling) {
        return registry::runtime_tensor_contract_error(fmt::format("funasr-nano geometry constructs {} tensor obligations, exceeding the ceiling {}", obligations.size(),
                                            kFunasrNanoObligationCeiling));
    }
    if (auto failure = registry::check_tensor_shape_contract(index, obligations)) {
        return registry::runtime_tensor_contract_error(registry::tensor_contract_failure_text(registry::TensorContractUser::FunAsrNano, *failure));
    }
    // Reached only when the shape check found no failure; the answer of this vocabulary check
    // becomes the function's result.
    return registry::token_list_short_of_vocabulary(metadata, "funasr.llm.vocab_size", llm->vocab_size);
}

std::optional<std::string> validate_funasr_nano_runtime_contract(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, validate_funasr_nano_pack_contract);
}

std::uint8_t classify_funasr_nano_tensor_role(std::string_view name) {
    // The suffix is tested first, so adaptor.linear1.bias gets 5 although its prefix would match
    // on the next line.
    if (!name.ends_with(".weight")) return 5;
    // A .weight name outside the three prefixes counts as the decoder's: token_embd.weight gets 1.
    // Only the name is looked at, not the shape.
    return name.starts_with("enc.") || name.starts_with("tp.") || name.starts_with("adaptor.") ? 0 : 1;
}

}  // namespace vestral::models::funasr_nano
