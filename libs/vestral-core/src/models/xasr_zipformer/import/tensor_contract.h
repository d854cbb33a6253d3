#pragma once
// The tensors a Zipformer pack must hold, computed from its geometry: long checkpoint names, their
// compact stored form, the shape each must have, and the whole-pack check the registry runs.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/xasr_zipformer/import/metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"

namespace vestral::models::xasr_zipformer {

struct XasrExact { std::vector<std::uint64_t> dims; };
struct XasrVectorLen { std::uint64_t n; };
struct XasrRank { std::uint64_t n; };
struct XasrMatrixInputDim { std::uint64_t n; };
struct XasrMatrixOutputDim { std::uint64_t n; };
using XasrTensorExpectation = std::variant<XasrExact, XasrVectorLen, XasrRank, XasrMatrixInputDim, XasrMatrixOutputDim>;

struct XasrTensorRequirement {
    std::string name;  // long
    XasrTensorExpectation expectation;
};

using XasrContractMap = std::map<std::string, XasrTensorExpectation, std::less<>>;

std::string compact_xasr_tensor_name(std::string_view long_name);
// The long name of layer l of stack s: stack 0 has no ".encoder" segment.
std::string xasr_layer_prefix(std::uint64_t stack, std::uint64_t layer);
std::string describe_xasr_tensor_expectation(const XasrTensorExpectation& expectation);
bool xasr_expectation_holds(const XasrTensorExpectation& expectation, std::span<const std::uint64_t> dims);

std::vector<XasrTensorRequirement> xasr_runtime_tensor_requirements(const XasrZipformerMetadata& metadata);
XasrContractMap xasr_runtime_contract_map(const XasrZipformerMetadata& metadata);
std::expected<std::vector<std::uint64_t>, std::string> xasr_contract_exact_shape(const XasrContractMap& contract, std::string_view compact_name);

// Metadata, then every requirement in order; the first failure's text.
std::optional<std::string> validate_xasr_runtime_pack(const ggml_runtime::GgufMetadata& metadata, const ggml_runtime::GgufTensorIndex& index);
std::optional<std::string> xasr_runtime_contract_check(const ggml_runtime::RuntimeSource& pack);
std::uint8_t xasr_tensor_role(std::string_view tensor_name);

}  // namespace vestral::models::xasr_zipformer
