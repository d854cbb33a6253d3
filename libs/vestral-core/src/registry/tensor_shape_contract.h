#pragma once
// The shared runtime-tensor shape check: a family lists the tensors its graph binds, each with a
// shape rule and a requirement in words; the first entry that is missing or fails its rule decides.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "packs/gguf_tensor_index.h"

namespace vestral::registry {

struct ExactDims { std::vector<std::uint64_t> dims; };
struct VectorLen { std::uint64_t n; };
struct NonEmptyVector {};
struct Rank2WithDim { std::uint64_t d; };
struct Rank2EitherDims { std::uint64_t a, b; };
struct Rank2OrRank3WithDims { std::uint64_t a, b; };
struct RankAtLeastWithDimAt { std::uint64_t min_rank, axis, dim; };

using TensorShapeRule =
    std::variant<ExactDims, VectorLen, NonEmptyVector, Rank2WithDim, Rank2EitherDims, Rank2OrRank3WithDims, RankAtLeastWithDimAt>;

// `RankAtLeastWithDimAt { min_rank: 2, axis: 1, dim: 8 }`, `Rank2EitherDims(1024, 80)`
std::string tensor_shape_rule_debug(const TensorShapeRule& rule);
bool tensor_shape_rule_passes(const TensorShapeRule& rule, const std::vector<std::uint64_t>& dims);

struct TensorShapeContract {
    std::string tensor;
    TensorShapeRule rule;
    std::string requirement;
};

struct TensorShapeMismatch {
    std::string tensor;
    std::string actual;  // [1024, 80]
    std::string requirement;
    friend bool operator==(const TensorShapeMismatch&, const TensorShapeMismatch&) = default;
};

struct MissingContractTensor {
    std::string tensor;
    friend bool operator==(const MissingContractTensor&, const MissingContractTensor&) = default;
};

using TensorShapeFailure = std::variant<MissingContractTensor, TensorShapeMismatch>;

// The tensor names a contract lists, for a lookup of whether a tensor is part of it.
using ContractNames = std::set<std::string, std::less<>>;
ContractNames contract_tensor_names(const std::vector<TensorShapeContract>& contract);

// None when every entry passes.
std::optional<TensorShapeFailure> check_tensor_shape_contract(const ggml_runtime::GgufTensorIndex& index,
                                                              const std::vector<TensorShapeContract>& contract);

// The users of the check; each words the two failures its own way.
enum class TensorContractUser : std::uint8_t {
    FireRedAed, GraniteSpeech, Qwen3Asr, SenseVoice, FunAsrNano, MimoAsr, ParakeetTdt, QwenDecoderTail, CohereTranscribe, FireRedLlm,
    MossTranscribeDiarize, ParakeetCtc
};

std::string tensor_contract_missing_text(TensorContractUser user, std::string_view tensor);
std::string tensor_contract_mismatch_text(TensorContractUser user, const TensorShapeMismatch& mismatch);
std::string tensor_contract_failure_text(TensorContractUser user, const TensorShapeFailure& failure);

}  // namespace vestral::registry
