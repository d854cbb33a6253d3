/*
 * Loads the shared decoder for the model families and words its failures in each family's own
 * terms. A binding supplies the decoder flavour, the tensor names and the error texts; the full
 * load turns geometry and names into a contract, opens the pack and loads from both. The prepared
 * loads skip the contract step and take finished layer plans and, where there is one, a host head.
 * Each path ends by translating the loader's error kind and attaching the family's prefix.
 */
#include "models/qwen_decoder/family_loader.h"

#include <fmt/format.h>

#include "packs/tensor_reader_open.h"

namespace vestral::models::qwen_decoder {

namespace {

std::string block_name(std::uint64_t layer, std::string_view suffix) { return fmt::format("blk.{}.{}", layer, suffix); }

// The nine names both "blk.{i}." variants share. The optional norm and bias names stay as the set
// initializes them, and the callers fill in only those their family has.
QwenLayerNameSet block_names(std::uint64_t layer) {
    auto n = [layer](std::string_view suffix) { return block_name(layer, suffix); };
    // Filled by position, so the order here has to follow the order of the fields in
    // `QwenLayerNameSet`; a swap would still compile and bind the wrong matrices.
    return {n("attn_norm.weight"), n("attn_q.weight"), n("attn_k.weight"), n("attn_v.weight"), n("attn_output.weight"),
            n("ffn_norm.weight"),  n("ffn_gate.weight"), n("ffn_up.weight"), n("ffn_down.weight")};
}

constexpr QwenTailNames kGgufTail{"output_norm.weight", "token_embd.weight", "output.weight"};

// The family's kind of a load failure.
QwenFamilyDecoderError::Kind family_kind(QwenDecoderLoadError::Kind kind) {
    using K = QwenFamilyDecoderError::Kind;
    using L = QwenDecoderLoadError::Kind;
    // The last branch takes whatever is neither a tensor read nor a graph failure, so a kind added
    // to the loader's enum would be reported as a logits-head failure until it gets a case here.
    return kind == L::TensorRead ? K::TensorRead : kind == L::Graph ? K::Graph : K::LogitsHead;
}

// FireRed LLM's "llm.blk.{i}." names, with the q/k/v biases.
QwenLayerNameSet firered_llm_qwen_layer_names(std::uint64_t layer) {
    // Not just `block_names` under another prefix: the attention output is "attn_out" here and
    // "attn_output" there, so the set is spelled out in full.
    auto n = [layer](std::string_view suffix) { return fmt::format("llm.blk.{}.{}", layer, suffix); };
    QwenLayerNameSet set{n("attn_norm.weight"), n("attn_q.weight"), n("attn_k.weight"), n("attn_v.weight"), n("attn_out.weight"),
                         n("ffn_norm.weight"),  n("ffn_gate.weight"), n("ffn_up.weight"), n("ffn_down.weight")};
    set.q_bias_name = n("attn_q.bias");
    set.k_bias_name = n("attn_k.bias");
    set.v_bias_name = n("attn_v.bias");
    return set;
}

}  // namespace

// Layer 3 gets "blk.3.attn_q_norm.weight" and "blk.3.attn_k_norm.weight" on top of the shared
// nine; the bias names are left unset.
QwenLayerNameSet gguf_block_layer_names_qk_norm(std::uint64_t layer) {
    QwenLayerNameSet set = block_names(layer);
    set.q_norm_name = block_name(layer, "attn_q_norm.weight");
    set.k_norm_name = block_name(layer, "attn_k_norm.weight");
    return set;
}

QwenLayerNameSet gguf_block_layer_names_qkv_bias(std::uint64_t layer) {
    QwenLayerNameSet set = block_names(layer);
    set.q_bias_name = block_name(layer, "attn_q.bias");
    set.k_bias_name = block_name(layer, "attn_k.bias");
    set.v_bias_name = block_name(layer, "attn_v.bias");
    return set;
}

// The flavour and the name function go together: this Qwen3 binding names q/k norms, and the Qwen2
// bindings below name q/k/v biases.
const QwenDecoderFamilyBinding kFunAsrNanoDecoderBinding{QwenDecoderFamily::Qwen3, gguf_block_layer_names_qk_norm, kGgufTail,
                                                         "funasr-nano decoder geometry rejected by shared Qwen contract: ",
                                                         "funasr-nano decoder"};
const QwenDecoderFamilyBinding kMimoAsrDecoderBinding{QwenDecoderFamily::Qwen2, gguf_block_layer_names_qkv_bias, kGgufTail,
                                                      "mimo-asr backbone decoder geometry rejected by shared Qwen contract: ",
                                                      "mimo-asr backbone"};
// The head is untied: the pack keeps its own output matrix.
const QwenDecoderFamilyBinding kFireRedLlmDecoderBinding{QwenDecoderFamily::Qwen2, firered_llm_qwen_layer_names,
                                                         {"llm.out_norm.weight", "llm.tok_emb.weight", "llm.lm_head.weight"},
                                                         "firered-llm decoder geometry rejected by shared Qwen contract: ", "firered-llm decoder"};

std::string QwenFamilyDecoderError::to_string() const {
    using K = Kind;
    // The text is the prefix, the failed stage and the message, as in "mimo-asr backbone graph
    // failed: ...".
    switch (kind) {
        case K::TensorRead: return fmt::format("{} tensor read failed: {}", prefix, message);
        case K::Graph: return fmt::format("{} graph failed: {}", prefix, message);
        case K::TokenEmbeddingGather: return fmt::format("{} token-embedding gather failed: {}", prefix, message);
        case K::PromptEmbedding: return fmt::format("{} prompt embedding failed: {}", prefix, message);
        case K::LogitsHead: return fmt::format("{} logits head failed: {}", prefix, message);
        case K::KvCacheWrite: return fmt::format("{} KV cache write failed: {}", prefix, message);
        // Leaves the switch for the shared return below, the one text that ignores `message`.
        case K::NoFinalHidden: break;
    }
    return fmt::format("{} prefill produced no final hidden state", prefix);
}

// Borrows the family wording by shifting the kind up by one, past TensorRead: Graph goes from 0 to
// 1 and NoFinalHidden from 5 to 6. This holds only while both enums list the remaining kinds in
// the same order, so a kind added to one has to be added to the other at the same place.
std::string QwenPreparedDecoderError::to_string() const {
    // The family texts, one variant fewer.
    const auto family_kind = static_cast<QwenFamilyDecoderError::Kind>(static_cast<std::uint8_t>(kind) + 1);
    return QwenFamilyDecoderError{family_kind, message, prefix}.to_string();
}

std::expected<QwenDecoderRuntime, QwenPreparedDecoderError> load_moss_decoder_runtime_prepared(
    const ggml_runtime::GgufTensorReader& reader, const QwenDecoderContract& contract, std::shared_ptr<const std::vector<QwenLayerPlan>> plans,
    std::shared_ptr<const QwenLogitsHead> head, const QwenDecoderRuntimeOptions& options, BackendClass selection) {
    auto runtime = load_qwen_decoder_runtime_prepared(reader, contract, std::move(plans), std::move(head), options, selection);
    if (runtime) return std::move(*runtime);
    using K = QwenPreparedDecoderError::Kind;
    // The prepared error has no tensor-read kind, so everything but a logits-head failure is
    // folded into Graph.
    const K kind = runtime.error().kind == QwenDecoderLoadError::Kind::LogitsHead ? K::LogitsHead : K::Graph;
    return std::unexpected(QwenPreparedDecoderError{kind, std::move(runtime.error().message), kMossDecoderErrorPrefix});
}

std::expected<QwenDecoderRuntime, QwenFamilyDecoderError> load_qwen_llm_decoder_runtime_prepared(
    const ggml_runtime::RuntimeSource& source, const QwenDecoderContract& contract, std::shared_ptr<const std::vector<QwenLayerPlan>> plans,
    std::shared_ptr<const QwenLogitsHead> head, const QwenDecoderFamilyBinding& binding, const QwenDecoderRuntimeOptions& options) {
    using K = QwenFamilyDecoderError::Kind;
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return std::unexpected(QwenFamilyDecoderError{K::TensorRead, reader.error().to_string(), binding.error_prefix});
    // Passing the options' own backend as the selection meets the prepared load's requirement that
    // the two agree.
    auto runtime = load_qwen_decoder_runtime_prepared(*reader, contract, std::move(plans), std::move(head), options, options.backend);
    // The loader's error type differs from the one returned here, so the runtime is moved out and
    // wrapped again instead of returning the whole expected.
    if (runtime) return std::move(*runtime);
    // The error holds a view of the prefix, not a copy, so the binding's text has to outlive the
    // error; the bindings defined above use string literals.
    return std::unexpected(QwenFamilyDecoderError{family_kind(runtime.error().kind), std::move(runtime.error().message), binding.error_prefix});
}

std::expected<QwenDecoderRuntime, QwenFamilyDecoderError> load_qwen_llm_decoder_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                        const QwenDecoderContractGeometry& geometry,
                                                                                        const QwenDecoderFamilyBinding& binding,
                                                                                        const QwenDecoderRuntimeOptions& options) {
    using K = QwenFamilyDecoderError::Kind;
    // Gives each failure of this load the same prefix, so the steps below choose only a kind and a
    // message.
    auto failed = [&](K kind, std::string message) {
        return std::unexpected(QwenFamilyDecoderError{kind, std::move(message), binding.error_prefix});
    };
    // Needs only geometry and names, so a geometry the contract rejects fails before the pack is
    // opened.
    auto contract = build_qwen_decoder_contract(geometry, binding.layer_names, binding.tail_names, binding.family);
    // Reported as a tensor-read failure although nothing was read, since the family enum has no
    // kind for contracts; the binding's `contract_failure` text tells the two apart.
    if (!contract) return failed(K::TensorRead, std::string(binding.contract_failure) + contract.error());
    auto reader = ggml_runtime::open_gguf_tensor_reader(source);
    if (!reader) return failed(K::TensorRead, reader.error().to_string());
    auto runtime = load_qwen_decoder_runtime(*reader, *contract, options);
    if (!runtime) return failed(family_kind(runtime.error().kind), std::move(runtime.error().message));
    return std::move(*runtime);
}

}  // namespace vestral::models::qwen_decoder
