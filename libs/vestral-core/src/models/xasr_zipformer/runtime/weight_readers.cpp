/*
 * Reads a pack's tensors by their long checkpoint names, as host floats or as native matrices, and
 * holds each to the runtime contract before handing it out. Names are compacted first, since both
 * the contract and the pack index are keyed by the short form. The pinned readers take the
 * expected shape from the contract itself, the others from the caller or from the contract's
 * looser rules. The rest adds up the memory that loaded weights retain and multiplies a host-float
 * matrix by a vector.
 */
#include "models/xasr_zipformer/runtime/weight_readers.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "host_memory/host_state_quote.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::xasr_zipformer {

namespace {

using E = XasrWeightError;


// Returning a bare std::unexpected lets one helper serve every result type in this file, because
// it converts to whichever expected the caller returns.
template <class Variant>
std::unexpected<XasrWeightError> fail(Variant v) { return std::unexpected(XasrWeightError{std::move(v)}); }

}  // namespace

// Two kinds of shape error stay apart: ContractViolation means the pack breaks the contract,
// DimsMismatch that the tensor differs from the exact dimensions a reader was asked to match.
std::string fmt_xasr_weight_error(const XasrWeightError& error) {
    struct Text {
        std::string operator()(const E::TensorReadFailed& e) const { return fmt::format("xasr-zipformer tensor read failed: {}", e.reader_error); }
        std::string operator()(const E::RankMismatch& e) const {
            return fmt::format("xasr-zipformer tensor '{}' has rank {}, expected {}", e.name, e.rank, e.expected);
        }
        std::string operator()(const E::DimsMismatch& e) const {
            return fmt::format("xasr-zipformer tensor '{}' dims {} do not match {}", e.name, ggml_runtime::format_dims(e.dims), ggml_runtime::format_dims(e.expected));
        }
        std::string operator()(const E::NotInContract& e) const {
            return fmt::format("xasr-zipformer tensor '{}' is not part of the runtime tensor contract", e.name);
        }
        std::string operator()(const E::ContractViolation& e) const {
            return fmt::format("xasr-zipformer tensor '{}' dims {} violate the runtime tensor contract: {}", e.name, ggml_runtime::format_dims(e.dims), e.expectation);
        }
        std::string operator()(const E::NotPinned& e) const {
            return fmt::format("xasr-zipformer runtime tensor contract does not pin '{}' as required: {}", e.name, e.detail);
        }
        std::string operator()(const E::ExpectationOverflow& e) const { return fmt::format("xasr-zipformer weight expectation overflowed: {}", e.detail); }
    };
    return std::visit(Text{}, error.v);
}

// The contract is consulted before the index, so a tensor the pack holds but the contract does not
// list is still refused.
XasrWeightResult<XasrHostTensor> read_xasr_tensor(const XasrWeightSource& source, std::string_view long_name) {
    std::string name = compact_xasr_tensor_name(long_name);
    auto expectation = source.contract.find(name);
    if (expectation == source.contract.end()) return fail(E::NotInContract{name});
    const ggml_runtime::GgufTensorMetadata* entry = ggml_runtime::find_gguf_tensor_entry(*source.reader.index, name);
    if (!entry) {
        return fail(E::TensorReadFailed{fmt::format("gguf tensor '{}' not found in '{}'", name, source.reader.index->path())});
    }
    std::vector<std::uint64_t> dims = entry->dims;
    // Checked before the values are read, so a misshapen tensor costs no data read or conversion.
    if (!xasr_expectation_holds(expectation->second, dims)) {
        return fail(E::ContractViolation{name, dims, describe_xasr_tensor_expectation(expectation->second)});
    }
    auto values = ggml_runtime::read_gguf_tensor_values(source.reader, name, dims);
    if (!values) return fail(E::TensorReadFailed{values.error().message});
    return XasrHostTensor{std::move(name), std::move(dims), std::move(*values)};
}

// The length is tested again after the contract because the contract may ask for less: a
// feed-forward in_proj.bias is held to rank 1 there, and any length would pass.
XasrWeightResult<std::vector<float>> read_xasr_vector(const XasrWeightSource& source, std::string_view long_name, std::uint64_t n) {
    auto tensor = read_xasr_tensor(source, long_name);
    if (!tensor) return std::unexpected(std::move(tensor.error()));
    if (tensor->dims.size() != 1) return fail(E::RankMismatch{tensor->name, tensor->dims.size(), 1});
    if (tensor->dims[0] != n) return fail(E::DimsMismatch{tensor->name, tensor->dims, {n}});
    return std::move(tensor->values);
}

// Keeps the tensor in its stored form: `native` is filled and `values` stays empty, so the result
// cannot go through xasr_linear_matvec. Unlike read_xasr_tensor, it loads the tensor before
// comparing its shape with the contract.
XasrWeightResult<XasrWeightMatrix> read_xasr_native_matrix(const XasrWeightSource& source, std::string_view long_name) {
    std::string name = compact_xasr_tensor_name(long_name);
    auto expectation = source.contract.find(name);
    if (expectation == source.contract.end()) return fail(E::NotInContract{name});
    auto owned = ggml_runtime::read_owned_gguf_tensor(source.reader, name);
    if (!owned) return fail(E::TensorReadFailed{owned.error().message});
    // The rank test must come before dims[0] and dims[1] are used below, as the contract entry
    // need not describe a matrix.
    if (owned->dims.size() != 2) return fail(E::RankMismatch{name, owned->dims.size(), 2});
    // A copy is needed: the braces in the return are evaluated left to right, so *owned has been
    // moved from by the time the two dimensions are read.
    const std::vector<std::uint64_t> dims = owned->dims;
    if (!xasr_expectation_holds(expectation->second, dims)) {
        return fail(E::ContractViolation{name, dims, describe_xasr_tensor_expectation(expectation->second)});
    }
    return XasrWeightMatrix{std::move(name), {}, std::move(*owned), dims[0], dims[1]};
}

// `a` is the input dimension and `b` the output dimension, in the order the tensor stores them.
XasrWeightResult<XasrWeightMatrix> read_xasr_native_matrix_exact(const XasrWeightSource& source, std::string_view long_name, std::uint64_t a,
                                                                 std::uint64_t b) {
    auto matrix = read_xasr_native_matrix(source, long_name);
    if (!matrix) return matrix;
    if (matrix->input_dim != a || matrix->output_dim != b) return fail(E::DimsMismatch{matrix->name, {matrix->input_dim, matrix->output_dim}, {a, b}});
    return matrix;
}

namespace {

// Expects a compact name. "joiner.decoder_proj.weight" is pinned to [j,j] and passes; a
// feed-forward in_proj.weight has just its input side fixed and yields NotPinned, as does an exact
// shape of another rank, such as a convolution kernel.
XasrWeightResult<std::vector<std::uint64_t>> pinned_matrix_dims(const XasrWeightSource& source, const std::string& name) {
    auto exact = xasr_contract_exact_shape(source.contract, name);
    if (!exact) return fail(E::NotPinned{name, std::move(exact.error())});
    if (exact->size() != 2) return fail(E::NotPinned{name, fmt::format("exact dims {} are not rank 2", ggml_runtime::format_dims(*exact))});
    return std::move(*exact);
}

}  // namespace

XasrWeightResult<XasrWeightMatrix> read_xasr_pinned_matrix(const XasrWeightSource& source, std::string_view long_name) {
    FirstFailure<XasrWeightError> run;
    auto exact = run.value([&] { return pinned_matrix_dims(source, compact_xasr_tensor_name(long_name)); });
    auto tensor = run.value([&] { return read_xasr_tensor(source, long_name); });
    // Neither `exact` nor `tensor` may be dereferenced until this test has passed.
    if (!run) return std::move(run).failure();
    if (tensor->dims.size() != 2) return fail(E::RankMismatch{tensor->name, tensor->dims.size(), 2});
    if (tensor->dims != *exact) return fail(E::DimsMismatch{tensor->name, tensor->dims, *exact});
    // Host floats are filled and `native` is left empty, the opposite of the native readers, so
    // this matrix can be used for the CPU product.
    return XasrWeightMatrix{std::move(tensor->name), std::move(tensor->values), std::nullopt, tensor->dims[0], tensor->dims[1]};
}

// Accepts just entries whose contract gives a vector length, and that length becomes the expected
// one. A bias held only to rank 1 is reported as NotPinned rather than read with an unchecked
// length.
XasrWeightResult<std::vector<float>> read_xasr_pinned_vector(const XasrWeightSource& source, std::string_view long_name) {
    const std::string name = compact_xasr_tensor_name(long_name);
    auto expectation = source.contract.find(name);
    if (expectation == source.contract.end()) return fail(E::NotInContract{name});
    const auto* length = std::get_if<XasrVectorLen>(&expectation->second);
    if (!length) return fail(E::NotPinned{name, describe_xasr_tensor_expectation(expectation->second)});
    return read_xasr_vector(source, long_name, length->n);
}

// The contract supplies both dimensions, so a caller states none; the tensor is then compared with
// them on top of the ordinary contract check.
XasrWeightResult<XasrWeightMatrix> read_xasr_pinned_native_matrix(const XasrWeightSource& source, std::string_view long_name) {
    auto exact = pinned_matrix_dims(source, compact_xasr_tensor_name(long_name));
    if (!exact) return std::unexpected(std::move(exact.error()));
    return read_xasr_native_matrix_exact(source, long_name, (*exact)[0], (*exact)[1]);
}

// Adds to `sum` rather than setting it, so one total can run through many tensors. Capacities are
// counted instead of sizes, as that is what the allocations hold. After a failure `sum` may
// already include the earlier parts and should not be used as a total.
std::expected<void, std::string> quote_xasr_tensor_values(const XasrHostTensor& t, std::uint64_t& sum, std::string_view label) {
    using host_memory::add_retained_capacity_bytes;
    if (auto ok = add_retained_capacity_bytes(sum, t.name.capacity(), 1, fmt::format("{} name", label)); !ok) return ok;
    if (auto ok = host_memory::add_retained_vec_bytes(sum, t.dims, fmt::format("{} dims", label)); !ok) return ok;
    return host_memory::add_retained_vec_bytes(sum, t.values, fmt::format("{} values", label));
}

std::expected<void, std::string> quote_xasr_native_payload(const XasrWeightMatrix& m, std::uint64_t& sum, std::string_view label) {
    if (auto ok = host_memory::add_retained_capacity_bytes(sum, m.name.capacity(), 1, fmt::format("{} name", label)); !ok) return ok;
    if (auto ok = host_memory::add_retained_vec_bytes(sum, m.values, fmt::format("{} values", label)); !ok) return ok;
    // A host-float matrix ends here, with its name and values counted; a native one goes on to add
    // its owned tensor as well.
    if (!m.native) return {};
    const std::string step = fmt::format("{} native payload", label);
    auto bytes = ggml_runtime::quote_owned_tensor_metadata(*m.native);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return host_memory::add_retained_system_bytes(sum, *bytes, step);
}

std::expected<void, std::string> quote_xasr_linear(const XasrLinear& linear, std::uint64_t& sum, std::string_view label) {
    if (auto ok = quote_xasr_native_payload(linear.weight, sum, fmt::format("{} weight", label)); !ok) return ok;
    return host_memory::add_retained_vec_bytes(sum, linear.bias, fmt::format("{} bias", label));
}

// Differs from the linear quote in that a convolution's weight is a host tensor with a dimension
// list to count and no native payload.
std::expected<void, std::string> quote_xasr_conv(const XasrConv& conv, std::uint64_t& sum, std::string_view label) {
    if (auto ok = quote_xasr_tensor_values(conv.weight, sum, fmt::format("{} weight", label)); !ok) return ok;
    return host_memory::add_retained_vec_bytes(sum, conv.bias, fmt::format("{} bias", label));
}

// Computes y = W x, plus the bias when given. The four checks come first because the loops index
// without bounds tests; beyond them, `values` must hold input_dim times output_dim floats. `y`
// must not overlap `x`, since each output is written while later rows still read the input.
std::expected<void, std::string> xasr_linear_matvec(const XasrWeightMatrix& m, std::span<const float> x, std::optional<std::span<const float>> bias,
                                                    std::span<float> y) {
    FirstFailure<std::string> run;
    run.refuse_if(x.size() != m.input_dim, [&] { return fmt::format("linear '{}' expected input dim {}, got {}", m.name, m.input_dim, x.size()); });
    run.refuse_if(bias && bias->size() != m.output_dim, [&] { return fmt::format("linear '{}' expected bias dim {}, got {}", m.name, m.output_dim, bias->size()); });
    run.refuse_if(y.size() != m.output_dim, [&] { return fmt::format("linear '{}' expected output dim {}, got buffer of {}", m.name, m.output_dim, y.size()); });
    run.refuse_if(m.native && m.values.empty(), [&] { return fmt::format("linear '{}' is native-only; no dequantized values for CPU matvec", m.name); });
    if (!run) return std::move(run).failure();
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < y.size(); ++i) {
        // Each output has its input_dim weights side by side: with 3 inputs and 2 outputs, row 0
        // is values 0 to 2 and row 1 is values 3 to 5.
        const float* row = m.values.data() + i * n;
        // Four partial sums let the compiler vectorise the row.
        float s[4] = {0, 0, 0, 0};
        std::size_t j = 0;
        // For n = 10 this covers elements 0 to 7 in two steps, and the loop after it adds 8 and 9;
        // with n below 4 that second loop does all the work.
        for (; j + 4 <= n; j += 4) {
            for (std::size_t k = 0; k < 4; ++k) s[k] += x[j + k] * row[j + k];
        }
        // Float addition is not associative, so another grouping or number of partial sums can
        // change the last bits of the result.
        float total = (s[0] + s[1]) + (s[2] + s[3]);
        for (; j < n; ++j) total += x[j] * row[j];
        y[i] = bias ? total + (*bias)[i] : total;
    }
    return {};
}

}  // namespace vestral::models::xasr_zipformer
