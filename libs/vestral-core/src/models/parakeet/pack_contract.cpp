/*
 * Decides whether a pack's metadata and tensors match what a Parakeet CTC or TDT runtime will
 * bind. Each check first reads the configuration, then derives a list of tensor names and shapes
 * from it, and last compares that list and the token list with the pack. The metadata must come
 * first, since its ceilings bound the sizes and the layer count the list is built from. The
 * pack-file forms run the same checks and turn the result round: a string is the failure, an empty
 * optional is success.
 */
#include "models/parakeet/pack_contract.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <utility>

#include "common/checked_math.h"
#include "packs/pack_contract_check.h"
#include "packs/pack_metadata.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::parakeet {

using ggml_runtime::MetadataEntryError;

namespace {

// The tensors of `list`, then the token list against the vocabulary `vocab_key` declares.
std::expected<void, std::string> check_obligations(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index,
                                                   const std::vector<TensorObligation>& list, registry::TensorContractUser user,
                                                   std::string_view vocab_key, std::uint64_t vocab_size) {
    if (auto failure = registry::check_tensor_shape_contract(index, list)) {
        return std::unexpected(registry::runtime_tensor_contract_error(registry::tensor_contract_failure_text(user, *failure)));
    }
    // This text goes out as it is, without the tensor contract wrapping that a shape failure gets.
    if (auto short_list = registry::token_list_short_of_vocabulary(metadata, vocab_key, vocab_size)) return std::unexpected(*short_list);
    return {};
}

std::string wrap_metadata(const char* family, const MetadataEntryError& e) {
    return registry::runtime_contract_error(family, e.to_string());
}

// Takes a plain function pointer, so both variants share one adapter from std::expected to the
// optional failure text that check_runtime_pack works with.
std::optional<std::string> check_pack_file(const ggml_runtime::RuntimeSource& pack,
                                           std::expected<void, std::string> (*check)(const ggml_runtime::GgufMetadata&,
                                                                                     const ggml_runtime::GgufTensorIndex&)) {
    return ggml_runtime::check_runtime_pack(pack, [check](const auto& metadata, const auto& index) -> std::optional<std::string> {
        if (auto ok = check(metadata, index); !ok) return ok.error();
        return std::nullopt;
    });
}

}  // namespace

// The two head entries added here are the 2 that check_parakeet_ctc_metadata adds to the encoder
// count; a new head tensor has to change both.
std::vector<TensorObligation> parakeet_ctc_tensor_obligations(const ParakeetCtcRuntimeConfig& c) {
    auto out = fastconformer::fastconformer_encoder_obligations(fastconformer_geometry(c));
    // ggml puts the contiguous dimension first, so hidden_size stands before the vocabulary size.
    out.push_back({"ctc.head.weight", registry::ExactDims{{c.hidden_size, c.vocab_size}},
                   "CTC head must be ggml [hidden_size, vocab] for the ordered head matmul"});
    out.push_back({"ctc.head.bias", registry::VectorLen{c.vocab_size}, "CTC head bias must span the vocab"});
    return out;
}

// Adds 15 entries to the encoder's: two for the projection, one embedding, four for each of the
// two LSTM layers and four for the joint. check_parakeet_tdt_metadata counts the same 15 against
// the ceiling, so the two must change together.
std::vector<TensorObligation> parakeet_tdt_tensor_obligations(const ParakeetTdtRuntimeConfig& c) {
    auto out = fastconformer::fastconformer_encoder_obligations(fastconformer_geometry(c));
    // A checked configuration holds pred_hidden to 65536, so the product is at most 262144.
    // Saturation matters for a record filled in some other way, where a wrapped product could
    // match a small tensor.
    const std::uint64_t p = c.pred_hidden, j = c.joint_hidden, p4 = saturating_mul(4, c.pred_hidden);
    // One joint output vector covers tokens and durations together: a vocab_size of 1025 with 5
    // durations needs a width of 1030.
    const std::uint64_t vd = saturating_add(c.vocab_size, c.n_durations);
    out.push_back({"enc.proj.weight", registry::ExactDims{{c.hidden_size, j}}, "joint encoder projection must be ggml [hidden_size, joint_hidden]"});
    out.push_back({"enc.proj.bias", registry::VectorLen{j}, "joint encoder projection bias must span joint_hidden"});
    out.push_back({"dec.embed.weight", registry::ExactDims{{p, c.vocab_size}}, "predictor embedding must be ggml [pred_hidden, vocab_size]"});
    // The names run from dec.lstm.0.w_ih to dec.lstm.1.b_hh for the two layers the metadata check
    // demands. That check is also what bounds this loop, as pred_layers has no ceiling of its own.
    for (std::uint64_t l = 0; l < c.pred_layers; ++l) {
        for (const char* w : {"w_ih", "w_hh"}) {
            // The factor 4 is the LSTM's three gates and its cell candidate stacked in one matrix:
            // pred_hidden 640 gives 640 by 2560.
            out.push_back({fmt::format("dec.lstm.{}.{}", l, w), registry::ExactDims{{p, p4}},
                           "LSTM gate weight must be ggml [pred_hidden, 4*pred_hidden]"});
        }
        for (const char* b : {"b_ih", "b_hh"}) {
            out.push_back({fmt::format("dec.lstm.{}.{}", l, b), registry::VectorLen{p4}, "LSTM gate bias must span 4*pred_hidden"});
        }
    }
    out.push_back({"joint.pred.weight", registry::ExactDims{{p, j}}, "predictor projection must be ggml [pred_hidden, joint_hidden]"});
    out.push_back({"joint.pred.bias", registry::VectorLen{j}, "predictor projection bias must span joint_hidden"});
    out.push_back({"joint.out.weight", registry::ExactDims{{j, vd}}, "fused joint head must be ggml [joint_hidden, vocab + durations]"});
    out.push_back({"joint.out.bias", registry::VectorLen{vd}, "fused joint head bias must span vocab + durations"});
    return out;
}

std::expected<void, std::string> check_parakeet_ctc_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                                   const ggml_runtime::GgufTensorIndex& index) {
    auto config = read_parakeet_ctc_config(metadata);
    if (!config) return std::unexpected(wrap_metadata("parakeet-ctc", config.error()));
    // The CTC keys use the prefix "parakeet", while the error label above is "parakeet-ctc"; the
    // two can't be swapped.
    return check_obligations(metadata, index, parakeet_ctc_tensor_obligations(*config), registry::TensorContractUser::ParakeetCtc, "parakeet.vocab_size",
                             config->vocab_size);
}

std::expected<void, std::string> check_parakeet_tdt_pack_contract(const ggml_runtime::GgufMetadata& metadata,
                                                                   const ggml_runtime::GgufTensorIndex& index) {
    auto config = check_parakeet_tdt_metadata(metadata);
    if (!config) return std::unexpected(wrap_metadata("parakeet-tdt", config.error()));
    return check_obligations(metadata, index, parakeet_tdt_tensor_obligations(*config), registry::TensorContractUser::ParakeetTdt,
                             "parakeet-tdt.vocab_size", config->vocab_size);
}

std::optional<std::string> parakeet_ctc_runtime_contract_check(const ggml_runtime::RuntimeSource& pack) {
    return check_pack_file(pack, check_parakeet_ctc_pack_contract);
}

std::optional<std::string> parakeet_tdt_runtime_contract_check(const ggml_runtime::RuntimeSource& pack) {
    return check_pack_file(pack, check_parakeet_tdt_pack_contract);
}

}  // namespace vestral::models::parakeet
