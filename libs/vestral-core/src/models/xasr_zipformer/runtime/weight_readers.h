#pragma once
// The readers every Zipformer weight comes through: each looks its tensor up in the runtime
// contract before the pack, tests the stored shape, and gives an f32 host tensor, a host or native
// matrix, a linear or a convolution; and the retained-byte quote of each record.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/xasr_zipformer/import/tensor_contract.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::models::xasr_zipformer {

struct XasrHostTensor {
    std::string name;  // compact
    std::vector<std::uint64_t> dims;
    std::vector<float> values;
};

// A rank-2 weight: host f32 rows (row i holds output i's weights) or left native in the pack.
struct XasrWeightMatrix {
    std::string name;
    std::vector<float> values;
    std::optional<ggml_runtime::GgufOwnedTensor> native;
    std::uint64_t input_dim = 0, output_dim = 0;
};

struct XasrLinear {
    XasrWeightMatrix weight;
    std::vector<float> bias;
};

struct XasrConv {
    XasrHostTensor weight;
    std::vector<float> bias;
};

struct XasrWeightError {
    struct TensorReadFailed { std::string reader_error; };
    struct RankMismatch { std::string name; std::uint64_t rank, expected; };
    struct DimsMismatch { std::string name; std::vector<std::uint64_t> dims, expected; };
    struct NotInContract { std::string name; };
    struct ContractViolation { std::string name; std::vector<std::uint64_t> dims; std::string expectation; };
    struct NotPinned { std::string name, detail; };
    struct ExpectationOverflow { std::string detail; };
    std::variant<TensorReadFailed, RankMismatch, DimsMismatch, NotInContract, ContractViolation, NotPinned, ExpectationOverflow> v;
};
std::string fmt_xasr_weight_error(const XasrWeightError& error);

template <class T>
using XasrWeightResult = std::expected<T, XasrWeightError>;

// What every reader takes: the pack's tensors and the contract computed from its geometry.
struct XasrWeightSource {
    const ggml_runtime::GgufTensorReader& reader;
    const XasrContractMap& contract;
};

XasrWeightResult<XasrHostTensor> read_xasr_tensor(const XasrWeightSource& source, std::string_view long_name);
XasrWeightResult<std::vector<float>> read_xasr_vector(const XasrWeightSource& source, std::string_view long_name, std::uint64_t n);
XasrWeightResult<XasrWeightMatrix> read_xasr_native_matrix(const XasrWeightSource& source, std::string_view long_name);
XasrWeightResult<XasrWeightMatrix> read_xasr_native_matrix_exact(const XasrWeightSource& source, std::string_view long_name, std::uint64_t a,
                                                                 std::uint64_t b);
XasrWeightResult<XasrWeightMatrix> read_xasr_pinned_matrix(const XasrWeightSource& source, std::string_view long_name);
XasrWeightResult<std::vector<float>> read_xasr_pinned_vector(const XasrWeightSource& source, std::string_view long_name);
XasrWeightResult<XasrWeightMatrix> read_xasr_pinned_native_matrix(const XasrWeightSource& source, std::string_view long_name);

// Each adds the record's reserved host bytes to `sum`; the failure names the step's full label.
std::expected<void, std::string> quote_xasr_tensor_values(const XasrHostTensor& tensor, std::uint64_t& sum, std::string_view label);
std::expected<void, std::string> quote_xasr_native_payload(const XasrWeightMatrix& matrix, std::uint64_t& sum, std::string_view label);
std::expected<void, std::string> quote_xasr_linear(const XasrLinear& linear, std::uint64_t& sum, std::string_view label);
std::expected<void, std::string> quote_xasr_conv(const XasrConv& conv, std::uint64_t& sum, std::string_view label);

// y = W x (+ bias) over a host matrix, every length tested first; y is untouched on a failure.
std::expected<void, std::string> xasr_linear_matvec(const XasrWeightMatrix& matrix, std::span<const float> x, std::optional<std::span<const float>> bias,
                                                    std::span<float> y);

}  // namespace vestral::models::xasr_zipformer
