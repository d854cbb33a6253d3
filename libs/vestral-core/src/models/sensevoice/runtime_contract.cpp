/*
 * Decides whether a pack's metadata and tensor index describe a model this runtime can build. The
 * geometry is read from metadata first, and every later check is sized by it: the list of expected
 * tensor shapes, the prompt table's row count and the token table's length. The layer name and
 * layer shape functions are public so that code handling one layer uses the same names and widths
 * as the whole-pack check. Problems come back as values: a metadata entry error from the geometry
 * read, a finished message from the pack check.
 */
#include "models/sensevoice/runtime_contract.h"

#include <string_view>

#include <fmt/format.h>

#include "packs/declared_layer_counts.h"
#include "packs/gguf_size_keys.h"
#include "packs/pack_contract_check.h"
#include "registry/runtime_contracts.h"
#include "registry/sanm_contract.h"

namespace vestral::models::sensevoice {
namespace {

using ggml_runtime::MetadataEntryError;
using registry::ExactDims;
using registry::Rank2WithDim;
using registry::TensorShapeContract;
using registry::VectorLen;

constexpr std::string_view kTokensKey = "tokenizer.ggml.tokens";

// Marks a key that was read but holds an unusable value; an absent key is reported with
// Kind::Missing instead, as check_token_table does.
MetadataEntryError invalid(std::string_view key, std::string message) {
    return {MetadataEntryError::Kind::Invalid, std::string(key), std::move(message)};
}

std::string metadata_failure(std::string_view subject, const MetadataEntryError& e) {
    return registry::runtime_contract_error(subject, e.to_string());
}

// "sensevoice runtime tensor contract is missing required tensor '{}'" or
// "sensevoice runtime tensor '{}' has shape {}: {}".
std::string fmt_sensevoice_tensor_contract_error(const registry::TensorShapeFailure& failure) {
    return registry::tensor_contract_failure_text(registry::TensorContractUser::SenseVoice, failure);
}

}  // namespace

// Reads the sizes and the blank id in one pass, then applies the rules that involve more than one
// key or a key's parity. A geometry is returned only when all of them hold, so callers may rely on
// blank_token_id < vocab_size, an exact head_dim and an odd fsmn_kernel.
std::expected<SenseVoiceGeometry, MetadataEntryError> check_sensevoice_runtime_contract(const ggml_runtime::GgufMetadata& metadata) {
    SenseVoiceGeometry g;
    const ggml_runtime::GgufSizeKey sizes[] = {
        // Each layer adds its block to the tensor list the pack check builds.
        {"sensevoice.n_layers", &g.n_layers, ggml_runtime::kPackLayerCeiling}, {"sensevoice.tp_layers", &g.tp_layers, ggml_runtime::kPackLayerCeiling}, {"sensevoice.d_model", &g.d_model},
        {"sensevoice.n_heads", &g.n_heads},   {"sensevoice.ffn_dim", &g.ffn_dim},         {"sensevoice.fsmn_kernel", &g.fsmn_kernel},
        {"sensevoice.feature_dim", &g.feature_dim}, {"sensevoice.vocab_size", &g.vocab_size},
    };
    constexpr std::string_view kBlankKey = "ctc.blank_token_id";
    const ggml_runtime::GgufTokenIdKey blank[] = {{kBlankKey, &g.blank_token_id}};
    if (auto read = ggml_runtime::read_gguf_sizes(metadata, sizes, blank); !read) return std::unexpected(read.error());
    // Integer division, done ahead of the divisibility test below. With d_model 512 and n_heads 4
    // this is 128; with n_heads 6 it truncates to 85, but the remainder of 2 then rejects the
    // pack, so a truncated width never leaves this function.
    g.head_dim = g.d_model / g.n_heads;
    // Ids count from zero, so a vocab_size of 100 allows blanks 0 to 99 and refuses 100.
    if (g.blank_token_id >= g.vocab_size) {
        return std::unexpected(invalid(kBlankKey, fmt::format("blank {} out of range for vocab_size {}", g.blank_token_id, g.vocab_size)));
    }
    if (g.d_model % g.n_heads != 0) {
        return std::unexpected(invalid("sensevoice.n_heads", fmt::format("n_heads {} does not divide d_model {}", g.n_heads, g.d_model)));
    }
    // An odd kernel has a centre and can be padded equally on both sides: 11 takes 5 and 5. An
    // even one would need unequal padding to keep the sequence length.
    if (g.fsmn_kernel % 2 == 0) {
        return std::unexpected(
            invalid("sensevoice.fsmn_kernel", fmt::format("fsmn kernel {} must be odd (symmetric sanm_shift 0 pad)", g.fsmn_kernel)));
    }
    return g;
}

// The pack check, the weight read and the memory quote all build tensor names from this prefix, so
// a change here moves all three together. Encoder layer 3 gives "enc.blk.3". The stack test has
// two outcomes: a further enum value would fall into "tp.blk".
std::string sensevoice_layer_prefix(SenseVoiceStack stack, std::uint64_t layer) {
    return fmt::format("{}.{}", stack == SenseVoiceStack::Encoder ? "enc.blk" : "tp.blk", layer);
}

std::vector<TensorShapeContract> sensevoice_layer_tensor_contract(const SenseVoiceGeometry& g, SenseVoiceStack stack,
                                                                  std::uint64_t layer) {
    // The first encoder layer takes the frontend features directly and brings them to d_model.
    // With feature_dim 560 and d_model 512, encoder layer 0 has w_in 560, while encoder layer 1
    // and transcription layer 0 have 512.
    const std::uint64_t w_in = stack == SenseVoiceStack::Encoder && layer == 0 ? g.feature_dim : g.d_model;
    return registry::sanm_block_contract(sensevoice_layer_prefix(stack, layer), {w_in, g.d_model, g.ffn_dim, g.fsmn_kernel});
}

namespace {

// Lists the expected shape of each tensor in the pack: both layer stacks, the tail norms, the CTC
// head, the prompt table and the CMVN vectors. The layer counts come from metadata and drive the
// loop, so the ceilings set when they were read also bound the length of this list. A count of
// zero adds no layers.
std::vector<TensorShapeContract> sensevoice_tensor_contract(const SenseVoiceGeometry& g) {
    std::vector<TensorShapeContract> out;
    for (auto [stack, count] : {std::pair{SenseVoiceStack::Encoder, g.n_layers}, std::pair{SenseVoiceStack::Transcription, g.tp_layers}}) {
        for (std::uint64_t n = 0; n < count; ++n) {
            auto layer = sensevoice_layer_tensor_contract(g, stack, n);
            out.insert(out.end(), std::make_move_iterator(layer.begin()), std::make_move_iterator(layer.end()));
        }
    }
    const std::uint64_t d = g.d_model;
    auto tails = registry::sanm_tail_norm_contract(d);
    out.insert(out.end(), std::make_move_iterator(tails.begin()), std::make_move_iterator(tails.end()));
    // Both dimensions and their order are fixed here, so a transposed head is refused even though
    // it has the same number of elements.
    out.push_back({"ctc.head.weight", ExactDims{{d, g.vocab_size}}, "CTC head must be ggml [d_model, vocab] for the ordered head matmul"});
    out.push_back({"ctc.head.bias", VectorLen{g.vocab_size}, "CTC head bias must span the vocab"});
    // This entry fixes one side of the table and leaves the row count open; check_prompt_rows
    // settles that afterwards.
    out.push_back({"embed.prompt.weight", Rank2WithDim{g.feature_dim}, "prompt embedding rows must be feature_dim wide"});
    out.push_back({"frontend.cmvn.neg_mean", VectorLen{g.feature_dim}, "CMVN neg-mean must span the LFR feature dim"});
    out.push_back({"frontend.cmvn.inv_stddev", VectorLen{g.feature_dim}, "CMVN inverse-stddev must span the LFR feature dim"});
    return out;
}

// The table's other side (feature_dim itself when both are) must reach the prompt rows in use.
std::optional<registry::TensorShapeMismatch> check_prompt_rows(const SenseVoiceGeometry& g, const ggml_runtime::GgufTensorIndex& index) {
    // Must run after the shape contract has passed: that contract lists this tensor, which is why
    // the entry is dereferenced here without a null test.
    const auto* t = ggml_runtime::find_gguf_tensor_entry(index, "embed.prompt.weight");
    const auto& dims = t->dims;
    // Takes whichever side is not feature_dim as the row count. With feature_dim 560, both {560,
    // 16} and {16, 560} give 16 rows and pass, {560, 15} fails, and {560, 560} gives 560. A table
    // that is not rank 2 counts as 0 rows.
    const std::uint64_t rows = dims.size() != 2 ? 0 : dims[0] == g.feature_dim ? dims[1] : dims[0];
    if (dims.size() == 2 && (dims[0] == g.feature_dim || dims[1] == g.feature_dim) && rows >= kSenseVoiceMinPromptRows) return std::nullopt;
    return registry::TensorShapeMismatch{
        "embed.prompt.weight", ggml_runtime::format_dims(dims),
        fmt::format("prompt embedding table must have at least {} rows of feature_dim {}", kSenseVoiceMinPromptRows, g.feature_dim)};
}

// Ties the token list to the declared vocab_size. The CTC head is sized by that same number, so
// equal counts mean each head output has a piece. An absent list, an empty one and one of the
// wrong length give separate errors.
std::optional<MetadataEntryError> check_token_table(const SenseVoiceGeometry& g, const ggml_runtime::GgufMetadata& metadata) {
    const auto* tokens = ggml_runtime::find_metadata_value<std::vector<std::string>>(metadata, kTokensKey);
    if (!tokens) return MetadataEntryError{MetadataEntryError::Kind::Missing, std::string(kTokensKey), {}};
    if (tokens->empty()) return invalid(kTokensKey, "tokenizer vocab is empty");
    if (tokens->size() != g.vocab_size) {
        return invalid(kTokensKey, fmt::format("tokenizer vocab has {} pieces but {} declares vocab_size {}", tokens->size(),
                                               "sensevoice.vocab_size", g.vocab_size));
    }
    return std::nullopt;
}

}  // namespace

// The order matters: the shape list needs a valid geometry, and the prompt row check needs the
// tensor presence that the shape check establishes. Token table failures carry their own subject,
// "sensevoice tokenizer", to set them apart from geometry failures.
std::optional<std::string> validate_sensevoice_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                             const ggml_runtime::GgufTensorIndex& index) {
    auto g = check_sensevoice_runtime_contract(metadata);
    if (!g) return metadata_failure("sensevoice", g.error());
    if (auto failure = registry::check_tensor_shape_contract(index, sensevoice_tensor_contract(*g))) {
        return registry::runtime_tensor_contract_error(fmt_sensevoice_tensor_contract_error(*failure));
    }
    if (auto mismatch = check_prompt_rows(*g, index)) {
        return registry::runtime_tensor_contract_error(fmt_sensevoice_tensor_contract_error(*mismatch));
    }
    if (auto tokens = check_token_table(*g, metadata)) return metadata_failure("sensevoice tokenizer", *tokens);
    return std::nullopt;
}

// Entry point for a pack source; check_runtime_pack is handed the validator above as the family's
// rule.
std::optional<std::string> check_sensevoice_pack_contract(const ggml_runtime::RuntimeSource& pack) {
    return ggml_runtime::check_runtime_pack(pack, validate_sensevoice_pack_contract);
}

}  // namespace vestral::models::sensevoice
