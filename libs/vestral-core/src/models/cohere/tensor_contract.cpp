/*
 * Derives the expected tensor shapes from the pack's own hyperparameters and compares the tensor
 * index with them. Validation reads the hyperparameters, then checks the tensors, then the token
 * list, and stops at the first failure. The tensor step combines an exact test of the mel
 * filterbank, a list of shape rules and a rank test of the pre-encoder convolutions. Separately,
 * the block-stack functions check a request's block counts and the pack's layer counts against the
 * built-in architecture descriptor.
 */
#include "models/cohere/tensor_contract.h"

#include <fmt/format.h>

#include <tuple>

#include "arch/builtin_inventory.h"
#include "packs/pack_contract_check.h"
#include "registry/block_stack_check.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::cohere {
namespace {

using registry::ExactDims;
using registry::Rank2OrRank3WithDims;
using registry::Rank2WithDim;
using registry::TensorShapeContract;
using registry::TensorShapeRule;
using registry::VectorLen;

// Joins prefix, block number and suffix with dots and keeps the suffix order, so entry i of the
// result belongs to suffix i: "dec.blk", 3 and "attn_q.weight" give "dec.blk.3.attn_q.weight".
template <std::size_t N>
std::array<std::string, N> layer_names(std::string_view prefix, std::uint64_t n, const std::array<std::string_view, N>& suffixes) {
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = fmt::format("{}.{}.{}", prefix, n, suffixes[i]);
    return out;
}

// One shape rule shared by several tensors of a block. The suffix list is only borrowed: its
// backing array ends with the expression that calls add_rows, so a Row must not be stored.
struct Row {
    std::initializer_list<std::string_view> suffixes;
    TensorShapeRule rule;
    std::string_view message;
};

// Expands each row into one contract per suffix. Names and messages are copied into strings, so
// the contracts don't depend on the rows' text.
void add_rows(std::vector<TensorShapeContract>& out, std::string_view prefix, std::uint64_t n, std::initializer_list<Row> rows) {
    for (const auto& row : rows) {
        for (auto suffix : row.suffixes) out.push_back({fmt::format("{}.{}.{}", prefix, n, suffix), row.rule, std::string(row.message)});
    }
}

// Adds the 39 contracts of encoder block `n`. The suffixes are written out here, apart from
// kCohereEncoderLayerSuffixes, so a tensor added to the encoder layer has to be entered in both
// places.
void add_encoder_block(std::vector<TensorShapeContract>& out, const CohereHyperparameters& p, std::uint64_t n) {
    // `f` is the inner width of both feed-forward parts: up is [d, f], down the reverse. The first
    // pointwise convolution has 2 * d channels because a Conformer's gated linear unit halves them
    // again; d = 512 makes 1024.
    const auto d = p.encoder_d_model, f = p.encoder_ffn_dim;
    add_rows(out, "enc.blk", n,
             {
                 {{"ff1.norm.weight", "ff1.norm.bias", "attn.norm.weight", "attn.norm.bias", "conv.norm.weight", "conv.norm.bias",
                   "conv.bn.weight", "conv.bn.bias", "conv.bn.mean", "conv.bn.var", "ff2.norm.weight", "ff2.norm.bias",
                   "out_norm.weight", "out_norm.bias"},
                  VectorLen{d},
                  "expected encoder hidden-size vector"},
                 {{"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight", "attn.pos.weight"},
                  ExactDims{{d, d}},
                  "expected ordered encoder attention matrix [encoder_d_model, encoder_d_model]"},
                 {{"attn.q.bias", "attn.k.bias", "attn.v.bias", "attn.out.bias"}, VectorLen{d}, "expected encoder hidden-size bias"},
                 {{"attn.pos_bias_u"},
                  ExactDims{{p.encoder_head_dim, p.encoder_n_heads}},
                  "Transformer-XL pos_bias_u must be GGUF [head_dim, n_heads]; bytes stay HF head-major and are flattened without transpose"},
                 {{"attn.pos_bias_v"},
                  ExactDims{{p.encoder_head_dim, p.encoder_n_heads}},
                  "Transformer-XL pos_bias_v must be GGUF [head_dim, n_heads]; bytes stay HF head-major and are flattened without transpose"},
                 {{"ff1.up.weight", "ff2.up.weight"}, ExactDims{{d, f}}, "encoder FFN up must be ggml [encoder_d_model, encoder_ffn_dim]"},
                 {{"ff1.down.weight", "ff2.down.weight"}, ExactDims{{f, d}}, "encoder FFN down must be ggml [encoder_ffn_dim, encoder_d_model]"},
                 {{"ff1.up.bias", "ff2.up.bias"}, VectorLen{f}, "expected encoder FFN bias"},
                 {{"ff1.down.bias", "ff2.down.bias"}, VectorLen{d}, "expected encoder hidden-size bias"},
                 {{"conv.pw1.weight"}, Rank2OrRank3WithDims{2 * d, d}, "expected pointwise conv tensor with 2*d_model and d_model dimensions"},
                 {{"conv.pw1.bias"}, VectorLen{2 * d}, "expected pointwise conv bias"},
                 {{"conv.dw.weight"}, Rank2OrRank3WithDims{d, p.encoder_conv_kernel},
                  "expected depthwise conv tensor with d_model and conv_kernel dimensions"},
                 {{"conv.dw.bias"}, VectorLen{d}, "expected depthwise conv bias"},
                 {{"conv.pw2.weight"}, Rank2OrRank3WithDims{d, d}, "expected pointwise conv tensor with encoder hidden size dimensions"},
                 {{"conv.pw2.bias"}, VectorLen{d}, "expected pointwise conv bias"},
             });
}

// Adds the 26 contracts of decoder block `n`. The cross-attention matrices are square in the
// decoder width, since enc.proj maps the encoder output from encoder_d_model to decoder_d_model;
// the encoder width therefore has no place in these rows.
void add_decoder_block(std::vector<TensorShapeContract>& out, const CohereHyperparameters& p, std::uint64_t n) {
    const auto d = p.decoder_d_model, g = p.decoder_ffn_dim;
    add_rows(out, "dec.blk", n,
             {
                 {{"attn_ln.weight", "attn_ln.bias", "cross_ln.weight", "cross_ln.bias", "ffn_ln.weight", "ffn_ln.bias"},
                  VectorLen{d},
                  "expected decoder hidden-size vector"},
                 {{"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_o.weight"},
                  ExactDims{{d, d}},
                  "expected ordered decoder self-attention matrix [decoder_d_model, decoder_d_model]"},
                 {{"cross_q.weight", "cross_k.weight", "cross_v.weight", "cross_o.weight"},
                  ExactDims{{d, d}},
                  "expected ordered decoder cross-attention matrix [decoder_d_model, decoder_d_model]"},
                 {{"attn_q.bias", "attn_k.bias", "attn_v.bias", "attn_o.bias", "cross_q.bias", "cross_k.bias", "cross_v.bias", "cross_o.bias"},
                  VectorLen{d},
                  "expected decoder hidden-size bias"},
                 {{"ffn_up.weight"}, ExactDims{{d, g}}, "decoder FFN up must be ggml [decoder_d_model, decoder_ffn_dim]"},
                 {{"ffn_up.bias"}, VectorLen{g}, "expected decoder FFN bias"},
                 {{"ffn_down.weight"}, ExactDims{{g, d}}, "decoder FFN down must be ggml [decoder_ffn_dim, decoder_d_model]"},
                 {{"ffn_down.bias"}, VectorLen{d}, "expected decoder hidden-size bias"},
             });
}

// Presence and rank decide here; the dims themselves only go into the error text. A folded 1x1
// convolution has lost its two kernel axes of length 1, which leaves rank 2, and is accepted where
// `folded_allowed` is set.
std::expected<void, CoherePackError> check_conv_rank(const ggml_runtime::GgufTensorIndex& index, std::uint64_t number, bool folded_allowed) {
    const auto name = fmt::format("enc.pre.conv.{}.weight", number);
    const auto* t = ggml_runtime::find_gguf_tensor_entry(index, name);
    if (!t) return std::unexpected(CoherePackError::missing_tensor(name));
    const auto rank = t->dims.size();
    if (rank == 4 || (folded_allowed && rank == 2)) return {};
    return std::unexpected(CoherePackError::bad_shape(name, ggml_runtime::format_dims(t->dims),
                                                      folded_allowed ? "expected rank-4 conv tensor or rank-2 folded 1x1 conv tensor"
                                                                     : "expected rank-4 conv weight tensor"));
}

}  // namespace

std::array<std::string, kCohereEncoderLayerTensorCount> cohere_encoder_layer_tensor_names(std::uint64_t n) {
    return layer_names("enc.blk", n, kCohereEncoderLayerSuffixes);
}

std::array<std::string, kCohereDecoderLayerTensorCount> cohere_decoder_layer_tensor_names(std::uint64_t n) {
    return layer_names("dec.blk", n, kCohereDecoderLayerSuffixes);
}

// Lists the shape rules for 13 tensors outside the blocks, then for the encoder blocks, then for
// the decoder blocks. fe.mel_fb and the enc.pre.conv weights are not in the list;
// check_cohere_tensor_contract tests them itself.
std::vector<TensorShapeContract> cohere_tensor_obligations(const CohereHyperparameters& p) {
    // The token table is [V, D] and the output head [D, V]: the same two sizes in opposite order,
    // so neither shape passes for the other unless V equals D.
    const auto d = p.encoder_d_model, D = p.decoder_d_model, V = p.vocab_size;
    std::vector<TensorShapeContract> out = {
        {"fe.window", VectorLen{p.win_length}, "expected window vector"},
        {"enc.pre.out.weight", Rank2WithDim{d}, "expected rank-2 pre-out matrix with one dimension = encoder hidden size"},
        {"enc.pre.out.bias", VectorLen{d}, "expected encoder hidden-size bias"},
        {"enc.proj.weight", ExactDims{{d, D}}, "encoder->decoder projection must be ggml [encoder_d_model, decoder_d_model]"},
        {"enc.proj.bias", VectorLen{D}, "expected decoder hidden-size bias"},
        {"dec.emb.weight", ExactDims{{V, D}}, "token embedding table must be [vocab_size, decoder_d_model]"},
        {"dec.pos.weight", ExactDims{{p.decoder_max_ctx, D}}, "positional embedding table must be [decoder_max_context, decoder_d_model]"},
        {"dec.emb_ln.weight", VectorLen{D}, "expected decoder hidden-size vector"},
        {"dec.emb_ln.bias", VectorLen{D}, "expected decoder hidden-size vector"},
        {"dec.out_ln.weight", VectorLen{D}, "expected decoder hidden-size vector"},
        {"dec.out_ln.bias", VectorLen{D}, "expected decoder hidden-size vector"},
        {"dec.head.weight", ExactDims{{D, V}}, "decoder vocab projection must be ggml [decoder_d_model, vocab_size]"},
        {"dec.head.bias", VectorLen{V}, "expected vocab-sized head bias"},
    };
    // The reservation only spares reallocations; the rows added below decide the real length.
    out.reserve(out.size() + kCohereEncoderLayerTensorCount * p.encoder_n_layers + kCohereDecoderLayerTensorCount * p.decoder_n_layers);
    for (std::uint64_t n = 0; n < p.encoder_n_layers; ++n) add_encoder_block(out, p, n);
    for (std::uint64_t n = 0; n < p.decoder_n_layers; ++n) add_decoder_block(out, p, n);
    return out;
}

std::expected<void, CoherePackError> check_cohere_tensor_contract(const ggml_runtime::GgufTensorIndex& index, const CohereHyperparameters& h) {
    const auto bins = cohere_frequency_bins(h);
    const auto* fb = ggml_runtime::find_gguf_tensor_entry(index, "fe.mel_fb");
    if (!fb) return std::unexpected(CoherePackError::missing_tensor("fe.mel_fb"));
    // The comparison covers rank and order as well as sizes: with 257 bins and 128 mels only [257,
    // 128] passes, not [128, 257].
    if (fb->dims != std::vector<std::uint64_t>{bins, h.n_mels}) {
        return std::unexpected(
            CoherePackError::bad_shape("fe.mel_fb", ggml_runtime::format_dims(fb->dims), fmt::format("expected [{}, {}]", bins, h.n_mels)));
    }
    // A filled `failure` holds a missing tensor or a shape mismatch; std::get throws on any other
    // alternative, so a new kind of failure needs its own branch.
    if (auto failure = registry::check_tensor_shape_contract(index, cohere_tensor_obligations(h))) {
        if (const auto* missing = std::get_if<registry::MissingContractTensor>(&*failure)) {
            return std::unexpected(CoherePackError::missing_tensor(missing->tensor));
        }
        const auto& m = std::get<registry::TensorShapeMismatch>(*failure);
        return std::unexpected(CoherePackError::bad_shape(m.tensor, m.actual, m.requirement));
    }
    // Convolutions 0, 2 and 5 must have rank 4, while 3 and 6 below may also come folded to rank
    // 2.
    for (std::uint64_t number : {0, 2, 5}) {
        if (auto ok = check_conv_rank(index, number, false); !ok) return ok;
    }
    for (std::uint64_t number : {3, 6}) {
        if (auto ok = check_conv_rank(index, number, true); !ok) return ok;
    }
    return {};
}

// Returns none when the pack is accepted, otherwise the error text. The hyperparameters must be
// read first, since the shapes are computed from them and the last step takes `vocab_size` from
// them too.
std::optional<std::string> validate_cohere_runtime_contract(const ggml_runtime::GgufMetadata& metadata,
                                                            const ggml_runtime::GgufTensorIndex& index) {
    auto h = read_cohere_hyperparameters(metadata);
    if (!h) {
        return registry::runtime_contract_error(kCohereModelArchitecture, h.error().to_string());
    }
    if (auto ok = check_cohere_tensor_contract(index, *h); !ok) {
        return registry::runtime_tensor_contract_error(ok.error().to_string());
    }
    return registry::token_list_short_of_vocabulary(metadata, "cohere_transcribe.vocab_size", h->vocab_size);
}

std::optional<std::string> cohere_runtime_contract_check(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, validate_cohere_runtime_contract);
}

// The lookup goes by key alone, not by stage. With 48 encoder and 8 decoder layers the decoder key
// gives 8; an unknown or empty key gives none, which is distinct from a count of 0.
std::optional<std::uint64_t> cohere_block_count_for_key(std::uint64_t encoder_n_layers, std::uint64_t decoder_n_layers, std::string_view key) {
    if (key == "cohere_transcribe.encoder.n_layers") return encoder_n_layers;
    if (key == "cohere_transcribe.decoder.n_layers") return decoder_n_layers;
    return std::nullopt;
}

// Checks one stage's hook against the descriptor and returns the layer count that the descriptor's
// key names.
std::expected<std::uint64_t, registry::BlockStackDescriptorError> check_cohere_block_stack(
    std::string_view model_architecture, const arch::BuiltinArchitectureDescriptor* descriptor, arch::StageRole stage,
    arch::OrchestrationShape expected_shape, const CohereBlockStackHook& hook, std::uint64_t encoder_n_layers,
    std::uint64_t decoder_n_layers) {
    const bool encoder = stage == arch::StageRole::Encoder;
    std::optional<registry::BlockStackDeclaration> declared;
    if (descriptor) declared = registry::BlockStackDeclaration{descriptor->orchestration_shape, descriptor->encoder_stack, descriptor->decoder_stack};
    // A missing descriptor and a stage without a stack both lead to an empty key, which resolves
    // to no count.
    const std::optional<arch::BlockStack>* stack = !descriptor ? nullptr : encoder ? &descriptor->encoder_stack : &descriptor->decoder_stack;
    const std::string_view key = stack && *stack ? std::string_view((*stack)->layer_count_hparam) : std::string_view{};
    const auto resolved = cohere_block_count_for_key(encoder_n_layers, decoder_n_layers, key);
    // A key the pack does not resolve is refused as unread: the hook then names the stage's own key.
    const std::string_view read_key = resolved ? key : encoder ? "cohere_transcribe.encoder.n_layers" : "cohere_transcribe.decoder.n_layers";
    // The count comes before the kind here, the reverse of the order in which CohereBlockStackHook
    // is filled below.
    const registry::BlockStackHook read{hook.tensor_scope, hook.block_count, hook.block_kind, read_key};
    auto ok = registry::check_block_stack_descriptor(model_architecture, declared, stage, expected_shape, read, resolved.value_or(0));
    if (!ok) return std::unexpected(std::move(ok.error()));
    // The dereference relies on the check having failed for an unresolved key, for which it was
    // given a count of 0 and the stage's own key.
    return *resolved;
}

// Runs the stack check for the encoder, then the decoder, with the request's block counts in the
// hooks and the pack's layer counts from `h`; the first mismatch is returned under its stage name.
// The scopes equal the prefixes that the shape rules use for block tensors.
std::expected<void, std::string> check_cohere_request_block_stacks(std::uint64_t encoder_blocks, std::uint64_t decoder_blocks, const CohereHyperparameters& h) {
    const arch::BuiltinArchitectureDescriptor* descriptor = arch::find_builtin_descriptor(kCohereModelArchitecture);
    const std::tuple<arch::StageRole, CohereBlockStackHook, const char*> stages[] = {
        {arch::StageRole::Encoder, {"enc.blk", arch::BlockKind::ConformerBlock, encoder_blocks}, "encoder"},
        {arch::StageRole::Decoder, {"dec.blk", arch::BlockKind::Seq2SeqDecoderLayer, decoder_blocks}, "decoder"}};
    for (const auto& [stage, hook, name] : stages) {
        auto ok = check_cohere_block_stack(kCohereModelArchitecture, descriptor, stage, arch::OrchestrationShape::Seq2SeqEncoderDecoder, hook,
                                           h.encoder_n_layers, h.decoder_n_layers);
        if (!ok) return std::unexpected(fmt::format("cohere {} block-stack descriptor mismatch: {}", name, ok.error().debug()));
    }
    return {};
}

}  // namespace vestral::models::cohere
