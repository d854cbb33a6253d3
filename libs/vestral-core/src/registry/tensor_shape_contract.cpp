#include "registry/tensor_shape_contract.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/overloaded.h"

namespace vestral::registry {
namespace {

bool contains(const std::vector<std::uint64_t>& dims, std::uint64_t v) { return std::find(dims.begin(), dims.end(), v) != dims.end(); }

std::vector<std::uint64_t> without_ones(const std::vector<std::uint64_t>& dims) {
    std::vector<std::uint64_t> out;
    for (auto d : dims) {
        if (d != 1) out.push_back(d);
    }
    return out;
}

}  // namespace

bool tensor_shape_rule_passes(const TensorShapeRule& rule, const std::vector<std::uint64_t>& dims) {
    return std::visit(
        Overloaded{
            [&](const ExactDims& r) {
                if (dims == r.dims) return true;
                const auto a = without_ones(dims);
                return !a.empty() && a == without_ones(r.dims);
            },
            [&](const VectorLen& r) { return dims.size() == 1 && dims[0] == r.n; },
            [&](const NonEmptyVector&) { return dims.size() == 1 && dims[0] != 0; },
            [&](const Rank2WithDim& r) { return dims.size() == 2 && (dims[0] == r.d || dims[1] == r.d); },
            [&](const Rank2EitherDims& r) {
                return dims.size() == 2 && ((dims[0] == r.a && dims[1] == r.b) || (dims[0] == r.b && dims[1] == r.a));
            },
            [&](const Rank2OrRank3WithDims& r) {
                return (dims.size() == 2 || dims.size() == 3) && contains(dims, r.a) && contains(dims, r.b);
            },
            [&](const RankAtLeastWithDimAt& r) {
                return dims.size() >= r.min_rank && r.axis < dims.size() && dims[r.axis] == r.dim;
            },
        },
        rule);
}

std::string tensor_shape_rule_debug(const TensorShapeRule& rule) {
    return std::visit(
        Overloaded{
            [](const ExactDims& r) { return fmt::format("ExactDims([{}])", fmt::join(r.dims, ", ")); },
            [](const VectorLen& r) { return fmt::format("VectorLen({})", r.n); },
            [](const NonEmptyVector&) { return std::string("NonEmptyVector"); },
            [](const Rank2WithDim& r) { return fmt::format("Rank2WithDim({})", r.d); },
            [](const Rank2EitherDims& r) { return fmt::format("Rank2EitherDims({}, {})", r.a, r.b); },
            [](const Rank2OrRank3WithDims& r) { return fmt::format("Rank2OrRank3WithDims({}, {})", r.a, r.b); },
            [](const RankAtLeastWithDimAt& r) {
                return fmt::format("RankAtLeastWithDimAt {{ min_rank: {}, axis: {}, dim: {} }}", r.min_rank, r.axis, r.dim);
            },
        },
        rule);
}

std::optional<TensorShapeFailure> check_tensor_shape_contract(const ggml_runtime::GgufTensorIndex& index,
                                                              const std::vector<TensorShapeContract>& contract) {
    for (const auto& entry : contract) {
        const auto* t = ggml_runtime::find_gguf_tensor_entry(index, entry.tensor);
        if (!t) return MissingContractTensor{entry.tensor};
        if (!tensor_shape_rule_passes(entry.rule, t->dims)) {
            return TensorShapeMismatch{entry.tensor, ggml_runtime::format_dims(t->dims), entry.requirement};
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_tail_tensor_contract(const ggml_runtime::GgufTensorIndex& index,
                                                      const std::vector<TensorShapeContract>& contract) {
    auto failure = check_tensor_shape_contract(index, contract);
    if (!failure) return std::nullopt;
    if (const auto* missing = std::get_if<MissingContractTensor>(&*failure)) {
        return fmt::format("required tail tensor '{}' is missing", missing->tensor);
    }
    const auto& m = std::get<TensorShapeMismatch>(*failure);
    return fmt::format("tail tensor '{}' has invalid shape {}: {}", m.tensor, m.actual, m.requirement);
}

}  // namespace vestral::registry
