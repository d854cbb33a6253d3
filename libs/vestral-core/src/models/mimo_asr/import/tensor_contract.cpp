/*
 * Turns a pack's metadata configs into an ordered list of tensor names with the shape each must
 * have, then checks a GGUF tensor index against that list. check_mimo_tensor_contract drives it:
 * build_mimo_tensor_obligations makes the list, the registry compares it with the index, and a
 * failure of either step comes back as a MimoPackError. The builder weighs the size of the list
 * against a ceiling before creating it, so oversized layer counts are refused without the
 * allocation. Tensors that repeat per block come from two constant tables expanded by
 * append_layers; the others are pushed one by one, and the order of the pushes is the order of the
 * list.
 */
#include "models/mimo_asr/import/tensor_contract.h"

#include <fmt/format.h>

#include <limits>

#include "models/qwen_decoder/family_loader.h"
#include "registry/tensor_shape_contract.h"

namespace vestral::models::mimo_asr {

namespace {

using qwen_decoder::TensorObligation;
using registry::ExactDims;
using registry::VectorLen;

// Wraps a text from the shared decoder contract. The shape and expected fields stay empty because
// to_string prints only the text for this kind.
MimoPackError rejected(std::string text) { return {MimoPackError::Kind::GeometryRejected, std::move(text), {}, {}}; }

// One tensor of a repeated block. rows and cols are indexes into the widths array of
// append_layers, not sizes: with a width of 1024 and a feed-forward width of 4096, the row for
// ffn_down.weight (1, 0) demands [4096, 1024], and ffn_up.weight (0, 1) demands [1024, 4096].
struct LayerRow {
    const char* suffix;
    // Picks a one-dimensional rule; cols is then never read, so its 0 in those rows carries no
    // meaning.
    bool vector;
    int rows, cols;  // 0 width, 1 ffn: the dims of an exact rule; rows alone for a vector
    const char* expected;
};

// Widths named by index: 0 the stack's width, 1 its feed-forward width.
constexpr LayerRow kInputLocalRows[] = {
    {"attn_norm.weight", true, 0, 0, "expected input-local d_model attention norm vector"},
    {"attn_q.weight", false, 0, 0, "expected input-local query projection"},
    {"attn_q.bias", true, 0, 0, "expected input-local query bias"},
    {"attn_k.weight", false, 0, 0, "expected input-local key projection"},
    {"attn_k.bias", true, 0, 0, "expected input-local key bias"},
    {"attn_v.weight", false, 0, 0, "expected input-local value projection"},
    {"attn_v.bias", true, 0, 0, "expected input-local value bias"},
    {"attn_output.weight", false, 0, 0, "expected input-local output projection"},
    {"ffn_norm.weight", true, 0, 0, "expected input-local ffn norm vector"},
    {"ffn_gate.weight", false, 0, 1, "expected input-local gate projection"},
    {"ffn_up.weight", false, 0, 1, "expected input-local up projection"},
    {"ffn_down.weight", false, 1, 0, "expected input-local down projection"},
};

// Differs from the input-local table in more than names: the norms and both feed-forward
// projections have biases, there is no gate, and the key projection has no bias row. A bias is as
// long as its projection's output, so ffn_up.bias uses index 1 and ffn_down.bias index 0.
constexpr LayerRow kAudioTokenizerRows[] = {
    {"attn_norm.weight", true, 0, 0, "expected audio-tokenizer attention norm weight"},
    {"attn_norm.bias", true, 0, 0, "expected audio-tokenizer attention norm bias"},
    {"attn_q.weight", false, 0, 0, "expected audio-tokenizer query projection"},
    {"attn_q.bias", true, 0, 0, "expected audio-tokenizer query bias"},
    {"attn_k.weight", false, 0, 0, "expected audio-tokenizer key projection"},
    {"attn_v.weight", false, 0, 0, "expected audio-tokenizer value projection"},
    {"attn_v.bias", true, 0, 0, "expected audio-tokenizer value bias"},
    {"attn_out.weight", false, 0, 0, "expected audio-tokenizer output projection"},
    {"attn_out.bias", true, 0, 0, "expected audio-tokenizer output bias"},
    {"ffn_norm.weight", true, 0, 0, "expected audio-tokenizer ffn norm weight"},
    {"ffn_norm.bias", true, 0, 0, "expected audio-tokenizer ffn norm bias"},
    {"ffn_up.weight", false, 0, 1, "expected audio-tokenizer ffn up projection"},
    {"ffn_up.bias", true, 1, 0, "expected audio-tokenizer ffn up bias"},
    {"ffn_down.weight", false, 1, 0, "expected audio-tokenizer ffn down projection"},
    {"ffn_down.bias", true, 0, 0, "expected audio-tokenizer ffn down bias"},
};

// Expands a table once per block and appends the result behind what the list already holds, all
// rows of block 0 before those of block 1. Two layers of a twelve-row table add 24 entries; zero
// layers add none.
void append_layers(std::vector<TensorObligation>& out, std::string_view prefix, std::uint64_t layers, std::uint64_t width, std::uint64_t ffn,
                   std::span<const LayerRow> rows) {
    // The position in this array is what the rows' 0 and 1 refer to, so reordering it would
    // transpose each non-square rule.
    const std::uint64_t widths[] = {width, ffn};
    for (std::uint64_t i = 0; i < layers; ++i) {
        for (const LayerRow& r : rows) {
            // Both arms are spelled as TensorShapeRule to give the conditional a single type,
            // since a vector rule and an exact rule are different types.
            registry::TensorShapeRule rule = r.vector ? registry::TensorShapeRule{VectorLen{widths[r.rows]}}
                                                      : registry::TensorShapeRule{ExactDims{{widths[r.rows], widths[r.cols]}}};
            out.push_back({mimo_stack_tensor_name(prefix, i, r.suffix), std::move(rule), r.expected});
        }
    }
}

// Works in three stages: the shared Qwen code validates the backbone geometry, the size is held
// against the ceiling, and only then are entries created. A refusal by the shared code in any
// stage becomes GeometryRejected, while the ceiling has its own kind, TooManyObligations.
std::expected<std::vector<TensorObligation>, MimoPackError> build_mimo_tensor_obligations(const MimoLlmConfig& llm, const MimoInputLocalConfig& local,
                                                                                          const MimoAudioTokenizerConfig& tok, const MimoMelConfig& mel) {
    const auto& binding = qwen_decoder::kMimoAsrDecoderBinding;
    // Comes first because the count and the backbone's entries below are both derived from this
    // contract.
    auto contract = qwen_decoder::build_qwen_decoder_contract(mimo_backbone_geometry(llm), binding.layer_names, binding.tail_names, binding.family);
    if (!contract) return std::unexpected(rejected(std::move(contract.error())));
    auto backbone_count = qwen_decoder::plan_qwen_decoder_obligations(contract->geometry, contract->family, 3);
    if (!backbone_count) return std::unexpected(rejected(std::move(backbone_count.error())));
    // Every term is bounded by the metadata ceilings, so only the sum can pass the list's ceiling.
    const std::uint64_t codebooks = tok.codebook_sizes.size();
    unsigned __int128 total = *backbone_count;
    // The factors on the two block counts are the lengths of kInputLocalRows (12) and
    // kAudioTokenizerRows (15), written as literals, so adding a row to either table means
    // changing its factor here. Each codebook counts twice, once for its speech embedding table
    // and once for its RVQ codebook.
    total += static_cast<unsigned __int128>(local.block_count) * 12 + 2 + 2 * codebooks + 12 + static_cast<unsigned __int128>(tok.block_count) * 15;
    if (total > kMimoObligationCeiling) {
        // std::to_string has no overload for a 128-bit integer, so the value is narrowed for
        // display, and one beyond the 64-bit range is shown as that range's maximum instead of its
        // low bits. A total equal to the ceiling does not get here, as the comparison is strict.
        const std::uint64_t shown = total > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(total);
        return std::unexpected(MimoPackError{MimoPackError::Kind::TooManyObligations, std::to_string(shown), {}, {}});
    }
    // The list starts as the backbone's own entries; everything below is appended to it.
    auto out = qwen_decoder::qwen_decoder_contract_obligations(*contract);
    if (!out) return std::unexpected(rejected(std::move(out.error())));
    const std::uint64_t d = local.embedding_length, t = tok.embedding_length, k = tok.conv_kernel_size;
    append_layers(*out, "inlocal.blk", local.block_count, d, local.feed_forward_length, kInputLocalRows);
    out->push_back({"inlocal.norm.weight", VectorLen{d}, "expected input-local final norm vector"});
    // The input side holds a whole group side by side: an input-local width of 1024 with a group
    // size of 4 demands a first dimension of 4096.
    out->push_back({"speech_group_proj.weight", ExactDims{{d * local.group_size, llm.embedding_length}}, "expected group-concat x llm d_model group projection"});
    for (std::uint64_t n = 0; n < codebooks; ++n) {
        // A codebook of 1024 entries needs 1025 rows here. The size is widened to 64 bits before
        // the one is added, so the maximum of a narrower type cannot wrap to zero.
        out->push_back({mimo_stack_tensor_name("speech_embd", n, "weight"), ExactDims{{d, std::uint64_t{tok.codebook_sizes[n]} + 1}},
                        "expected input-local d_model x (codebook size + 1) speech embedding table"});
    }
    out->push_back({"audiotok.conv1.weight", ExactDims{{k, kMimoMelBands, t}}, "expected [kernel, n_mels, d_model] conv1 kernel"});
    out->push_back({"audiotok.conv1.bias", VectorLen{t}, "expected d_model conv1 bias"});
    out->push_back({"audiotok.conv2.weight", ExactDims{{k, t, t}}, "expected [kernel, d_model, d_model] conv2 kernel"});
    out->push_back({"audiotok.conv2.bias", VectorLen{t}, "expected d_model conv2 bias"});
    // The 2 is fixed, unlike the kernel size of the two convolutions above, which comes from the
    // metadata.
    out->push_back({"audiotok.down_sample.weight", ExactDims{{2, t, t}},
                    "expected [2, d_model, d_model] down-sample kernel (the graph bakes a fixed kernel-2 downsample; only the stride is metadata-driven)"});
    out->push_back({"audiotok.down_sample_norm.weight", VectorLen{t}, "expected d_model down-sample norm weight"});
    out->push_back({"audiotok.down_sample_norm.bias", VectorLen{t}, "expected d_model down-sample norm bias"});
    out->push_back({"audiotok.norm.weight", VectorLen{t}, "expected d_model encoder final norm weight"});
    out->push_back({"audiotok.norm.bias", VectorLen{t}, "expected d_model encoder final norm bias"});
    // One row per mel band over the non-negative frequency bins of a real FFT; the division is
    // integral, so an n_fft of 400 gives 201 bins.
    out->push_back({"audiotok.mel_filters", ExactDims{{mel.n_mels, mel.n_fft / 2 + 1}}, "expected [n_mels, n_fft/2+1] baked mel filterbank"});
    out->push_back({"audiotok.mel_window", VectorLen{mel.win_length}, "expected win_length baked mel window"});
    for (std::uint64_t n = 0; n < codebooks; ++n) {
        // Holds exactly the codebook's size, without the additional row of the speech embedding
        // table: 1024 here goes with 1025 there.
        out->push_back({mimo_stack_tensor_name("audiotok.quant", n, "codebook"), ExactDims{{t, tok.codebook_sizes[n]}}, "expected d_model x codebook size RVQ codebook"});
    }
    append_layers(*out, "audiotok.blk", tok.block_count, t, tok.feed_forward_length, kAudioTokenizerRows);
    // The vector sits inside the expected as an lvalue, so returning *out without the move would
    // copy the whole list.
    return std::move(*out);
}

}  // namespace

std::string MimoPackError::to_string() const {
    switch (kind) {
        case Kind::MissingTensor: return fmt::format("mimo-asr pack is missing required tensor '{}'", text);
        case Kind::InvalidShape: return fmt::format("mimo-asr tensor '{}' has invalid shape {}: {}", text, shape, expected);
        case Kind::GeometryRejected: return fmt::format("mimo-asr backbone decoder geometry rejected by shared Qwen contract: {}", text);
        // Leaves the switch for the return below it, which also gives the function a result on the
        // path where no case matches.
        case Kind::TooManyObligations: break;
    }
    return fmt::format("mimo-asr geometry constructs {} tensor obligations, exceeding the ceiling {}", text, kMimoObligationCeiling);
}

// Filled by position, so the order must follow the field order of the target struct; two swapped
// integers of the same type would still compile.
qwen_decoder::QwenDecoderContractGeometry mimo_backbone_geometry(const MimoLlmConfig& llm) {
    return {llm.block_count, llm.embedding_length, llm.head_count, llm.head_count_kv, llm.key_length, llm.feed_forward_length, llm.vocab_size};
}

// Serves blocks and codebooks alike, with the index in plain decimal and no padding:
// "speech_embd", 3 and "weight" give "speech_embd.3.weight".
std::string mimo_stack_tensor_name(std::string_view prefix, std::uint64_t index, std::string_view suffix) {
    return fmt::format("{}.{}.{}", prefix, index, suffix);
}

// An empty expected means the pack holds the contract. Errors in the geometry or the size of the
// list are reported before the index is consulted, so they hide any missing tensor.
std::expected<void, MimoPackError> check_mimo_tensor_contract(const ggml_runtime::GgufTensorIndex& index, const MimoLlmConfig& llm,
                                                              const MimoInputLocalConfig& local, const MimoAudioTokenizerConfig& tokenizer,
                                                              const MimoMelConfig& mel) {
    auto obligations = build_mimo_tensor_obligations(llm, local, tokenizer, mel);
    if (!obligations) return std::unexpected(std::move(obligations.error()));
    auto failure = registry::check_tensor_shape_contract(index, *obligations);
    if (!failure) return {};
    if (const auto* missing = std::get_if<registry::MissingContractTensor>(&*failure)) {
        return std::unexpected(MimoPackError{MimoPackError::Kind::MissingTensor, missing->tensor, {}, {}});
    }
    // std::get throws if the failure holds another alternative, so a further kind of contract
    // failure would need its own branch above.
    auto& bad = std::get<registry::TensorShapeMismatch>(*failure);
    return std::unexpected(MimoPackError{MimoPackError::Kind::InvalidShape, std::move(bad.tensor), std::move(bad.actual), std::move(bad.requirement)});
}

}  // namespace vestral::models::mimo_asr
