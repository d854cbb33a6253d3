/*
 * Reads GGUF tensors into payloads that hold the stored bytes, decoded floats, or both. Most
 * readers look the tensor up in the index and check its shape, then use a common path that takes
 * the owned copy first and decodes unless an owned-only rule is met. The exact-dims reader skips
 * the owned copy and decodes directly. The rest adds up the memory payloads retain, exposes their
 * raw bytes and transposes decoded matrices.
 */
#include "models/cohere/payload.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/retained_bytes.h"

namespace vestral::models::cohere {
namespace {

using ggml_runtime::GgufStorageKind;

// F32 and F16 take their ggml ids, 0 and 1, from the storage kind, while quantized tensors carry
// their own type. The id is stored beside the tensor and is what the owned-only type rule
// compares.
std::uint32_t type_id_of(const ggml_runtime::GgufOwnedTensor& t) {
    switch (t.kind) {
        case GgufStorageKind::F32: return 0;
        case GgufStorageKind::F16: return 1;
        case GgufStorageKind::Quantized: return static_cast<std::uint32_t>(t.ggml_type);
    }
    return static_cast<std::uint32_t>(t.ggml_type);
}

// The owned read; the payload is kept only when its dims are the ones stated for the reader.
std::expected<std::optional<CohereOwnedGgufPayload>, CohereTensorError> owned_read(const GgufTensorReader& reader, std::string_view name,
                                                                                  std::span<const std::uint64_t> dims) {
    auto owned = ggml_runtime::read_owned_gguf_tensor(reader, name);
    if (!owned) return std::unexpected(CohereTensorError::read_failed(owned.error().to_string()));
    // Differing dims are not an error here: the empty optional makes read_into go on to decode,
    // which is given the stated dims.
    if (!std::ranges::equal(owned->dims, dims)) return std::nullopt;
    const auto type = type_id_of(*owned);
    return CohereOwnedGgufPayload{std::vector<std::uint64_t>(dims.begin(), dims.end()), std::move(*owned), type};
}

std::expected<std::vector<float>, CohereTensorError> decode(const GgufTensorReader& reader, std::string_view name,
                                                            std::span<const std::uint64_t> dims) {
    auto values = ggml_runtime::read_gguf_tensor_values(reader, name, dims);
    if (!values) return std::unexpected(CohereTensorError::read_failed(values.error().to_string()));
    // One NaN or infinity rejects the whole tensor. This covers decoded values only, since an
    // owned-only read returns before decoding.
    if (!std::ranges::all_of(*values, [](float v) { return std::isfinite(v); })) return std::unexpected(CohereTensorError::non_finite(name));
    return std::move(*values);
}

// `out` with its owned payload, and its decoded values unless `owned_only` keeps the payload alone.
template <class Payload, class OwnedOnly>
std::expected<Payload, CohereTensorError> read_into(Payload out, const GgufTensorReader& reader, std::span<const std::uint64_t> dims,
                                                    OwnedOnly owned_only) {
    return and_then(owned_read(reader, out.name, dims), [&](std::optional<CohereOwnedGgufPayload> owned) -> std::expected<Payload, CohereTensorError> {
        out.payload = std::move(owned);
        // Owned-only takes effect only if a payload was kept. Without one the values are decoded
        // regardless of the rule, so a successful read carries a payload, values, or both.
        if (out.payload && owned_only(*out.payload)) return std::move(out);
        return transform_value(decode(reader, out.name, dims), [&](std::vector<float> values) {
            out.values = std::move(values);
            return std::move(out);
        });
    });
}

// Starts a tensor with no values and no payload; read_into fills these in and takes the name to
// read from here.
CohereTensorPayload tensor_named(std::string_view name, std::span<const std::uint64_t> dims) {
    return {std::string(name), std::vector<std::uint64_t>(dims.begin(), dims.end()), {}, std::nullopt};
}

std::expected<const ggml_runtime::GgufTensorMetadata*, CohereTensorError> ranked_entry(const GgufTensorReader& reader, std::string_view name,
                                                                                     std::span<const std::uint64_t> ranks,
                                                                                     std::span<const std::uint64_t> required_dims) {
    auto entry = find_cohere_payload_entry(reader, name);
    if (!entry) return entry;
    const auto& dims = (*entry)->dims;
    // The ranks are alternatives, so with {2, 4} a tensor of rank 3 is refused and one of rank 4
    // goes on to the dimension check.
    if (std::ranges::find(ranks, dims.size()) == ranks.end()) {
        return std::unexpected(CohereTensorError::invalid_shape(name, ggml_runtime::format_dims(dims), fmt::format("expected tensor rank in {}", ggml_runtime::format_dims(ranks))));
    }
    // Each required size may sit at any position: 256 is met by [3, 3, 1, 256] and by [256, 1, 3,
    // 3]. The sizes are looked up independently, so one dimension can satisfy two equal
    // requirements.
    for (auto required : required_dims) {
        if (std::ranges::find(dims, required) == dims.end()) {
            return std::unexpected(
                CohereTensorError::invalid_shape(name, ggml_runtime::format_dims(dims), fmt::format("expected one dimension to equal {}", required)));
        }
    }
    return entry;
}

std::expected<void, std::string> add_payload_terms(const std::optional<CohereOwnedGgufPayload>& payload, RetainedByteSum& sum,
                                                   std::string_view label) {
    if (!payload) return {};
    // Eight is the byte size of one 64-bit dimension. Capacity is counted instead of size because
    // the vector holds on to that memory even where it is unused.
    if (auto r = sum.add_capacity(label, payload->platform_dims.capacity(), 8); !r) return r;
    auto metadata = ggml_runtime::quote_owned_tensor_metadata(payload->tensor);
    if (!metadata) return std::unexpected(metadata.error());
    return sum.add_bytes("cohere owned GGUF payload metadata", *metadata);
}

template <typename Weight>
std::expected<void, std::string> quote_weight(const Weight& w, std::uint64_t& total, std::string_view label) {
    // The sum continues from the caller's running total, so one total can be passed through many
    // weights. Each later term is added only if the one before succeeded.
    RetainedByteSum sum(total);
    auto step = sum.add_bytes(label, w.name.capacity());
    if (step) step = sum.add_capacity(label, w.values.capacity(), 4);
    if (step) step = add_payload_terms(w.payload, sum, label);
    // Written back on failure too, so after an error the total may include part of this weight and
    // should not be taken as a full quote.
    total = sum.total();
    return step;
}

}  // namespace

std::string CohereTensorError::to_string() const {
    switch (kind) {
        case Kind::ReadFailed: return fmt::format("cohere-transcribe tensor read failed: {}", name);
        case Kind::InvalidShape: return fmt::format("cohere-transcribe tensor '{}' has invalid shape {}: {}", name, shape, reason);
        case Kind::NonFinite: return fmt::format("cohere-transcribe tensor '{}' contains non-finite values", name);
    }
    // Reached only for a kind outside the enumerators handled above.
    return {};
}

std::expected<const ggml_runtime::GgufTensorMetadata*, CohereTensorError> find_cohere_payload_entry(const GgufTensorReader& reader,
                                                                                                 std::string_view name) {
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(*reader.index, name);
    // A missing tensor is reported as an invalid shape with dims "[]", so callers cannot tell it
    // from a wrong shape by the kind alone. The reader's index must not be null, as it is
    // dereferenced.
    if (!entry) return std::unexpected(CohereTensorError::invalid_shape(name, "[]", "tensor is missing from GGUF tensor index"));
    return entry;
}

std::expected<CohereVectorPayload, CohereTensorError> read_cohere_vector_payload(const GgufTensorReader& reader, std::string_view name,
                                                                                std::uint64_t len, bool allow_owned_only) {
    // There is no index check here, unlike in the matrix reader; the one-element dims state the
    // expected shape to both the owned read and the decode.
    const std::uint64_t dims[] = {len};
    return read_into(CohereVectorPayload{std::string(name), {}, std::nullopt, len}, reader, dims, [&](const auto&) { return allow_owned_only; });
}

std::expected<CohereMatrixPayload, CohereTensorError> read_cohere_matrix_payload(const GgufTensorReader& reader, std::string_view name,
                                                                                std::uint64_t rows, std::uint64_t cols,
                                                                                bool require_row_major_payload, bool allow_owned_only) {
    using Read = std::expected<CohereMatrixPayload, CohereTensorError>;
    return and_then(find_cohere_payload_entry(reader, name), [&](const ggml_runtime::GgufTensorMetadata* entry) -> Read {
        const std::vector<std::uint64_t>& dims = entry->dims;
        if (dims.size() != 2) return std::unexpected(CohereTensorError::invalid_shape(name, ggml_runtime::format_dims(dims), "expected rank-2 matrix"));
        // Both orders of the stored dims are accepted. For 4096 rows and 1024 columns, [4096,
        // 1024] is listed and [1024, 4096] is transposed; a square matrix is both, and listed is
        // looked at first below.
        const bool listed = dims[0] == rows && dims[1] == cols, transposed = dims[0] == cols && dims[1] == rows;
        if (!listed && !transposed) {
            return std::unexpected(CohereTensorError::invalid_shape(name, ggml_runtime::format_dims(dims),
                                                                    fmt::format("expected [{} x {}] or [{} x {}]", rows, cols, cols, rows)));
        }
        // A square matrix reads either way: the caller says which.
        const bool row_major = listed ? rows == cols && require_row_major_payload : true;
        // The bytes may stand alone only if their layout suits the caller. If row-major is
        // required, a stored [1024, 4096] for 4096 x 1024 can be owned-only, while a stored [4096,
        // 1024] is also decoded to floats.
        const bool owned_only = allow_owned_only && (row_major || !require_row_major_payload);
        // The dims passed on are the stored ones, not rows and cols, so a transposed matrix still
        // matches in the owned read and keeps its payload.
        return read_into(CohereMatrixPayload{std::string(name), {}, std::nullopt, rows, cols, row_major}, reader, dims,
                         [&](const auto&) { return owned_only; });
    });
}

// Returns a two-dimensional tensor as one flat vector of decoded values, without an owned payload.
// The order of a and b matters: a stored [8, 4] is refused when [4, 8] is asked for.
std::expected<CohereVectorPayload, CohereTensorError> read_cohere_exact_dims_payload(const GgufTensorReader& reader, std::string_view name,
                                                                                    std::uint64_t a, std::uint64_t b) {
    const std::uint64_t dims[] = {a, b};
    using Read = std::expected<CohereVectorPayload, CohereTensorError>;
    return and_then(find_cohere_payload_entry(reader, name), [&](const ggml_runtime::GgufTensorMetadata* entry) -> Read {
        if (!std::ranges::equal(entry->dims, dims)) {
            return std::unexpected(CohereTensorError::invalid_shape(name, ggml_runtime::format_dims(entry->dims),
                                                                    fmt::format("expected exact GGUF dims {}", ggml_runtime::format_dims(dims))));
        }
        std::uint64_t len = 0;
        // The flat length is a * b, so [4, 8] gives 32. Sizes whose product does not fit in 64
        // bits are refused before decoding, as a wrapped length would not describe the data.
        if (__builtin_mul_overflow(a, b, &len)) {
            return std::unexpected(CohereTensorError::invalid_shape(name, ggml_runtime::format_dims(dims), "flattened matrix element count overflowed"));
        }
        return transform_value(decode(reader, name, dims), [&](std::vector<float> values) {
            return CohereVectorPayload{std::string(name), std::move(values), std::nullopt, len};
        });
    });
}

std::expected<CohereTensorPayload, CohereTensorError> read_cohere_ranked_payload(const GgufTensorReader& reader, std::string_view name,
                                                                                std::span<const std::uint64_t> ranks,
                                                                                std::span<const std::uint64_t> required_dims,
                                                                                bool allow_owned_only) {
    return and_then(ranked_entry(reader, name, ranks, required_dims), [&](const ggml_runtime::GgufTensorMetadata* entry) {
        // The dims come from the index entry itself, so the result records the stored shape. The
        // owned-only choice is a plain flag here, whatever the tensor's type.
        return read_into(tensor_named(name, entry->dims), reader, entry->dims, [&](const auto&) { return allow_owned_only; });
    });
}

std::expected<CohereTensorPayload, CohereTensorError> read_cohere_rank_n_payload(const GgufTensorReader& reader, std::string_view name,
                                                                                std::uint64_t rank, std::uint32_t owned_only_type) {
    return and_then(find_cohere_payload_entry(reader, name), 
        [&](const ggml_runtime::GgufTensorMetadata* entry) -> std::expected<CohereTensorPayload, CohereTensorError> {
            if (entry->dims.size() != rank) {
                return std::unexpected(CohereTensorError::invalid_shape(name, ggml_runtime::format_dims(entry->dims), fmt::format("expected rank-{} tensor", rank)));
            }
            // The rank is the only shape rule here; the sizes are taken as stored and returned in
            // the payload's dims for the caller to check.
            return read_cohere_payload_with_dims(reader, name, entry->dims, owned_only_type);
        });
}

std::expected<CohereTensorPayload, CohereTensorError> read_cohere_conv_payload(const GgufTensorReader& reader, std::string_view name,
                                                                              std::span<const std::uint64_t> ranks,
                                                                              std::span<const std::uint64_t> required_dims,
                                                                              std::uint32_t owned_only_type) {
    // Uses the same rank and size checks as the ranked reader, but decides on owned-only by the
    // stored type instead of a flag.
    return and_then(ranked_entry(reader, name, ranks, required_dims), [&](const ggml_runtime::GgufTensorMetadata* entry) {
        return read_cohere_payload_with_dims(reader, name, entry->dims, owned_only_type);
    });
}

// Does no index lookup of its own: the dims are the caller's claim, which the two readers above
// take from the index. A payload of another type than owned_only_type is kept together with its
// decoded values.
std::expected<CohereTensorPayload, CohereTensorError> read_cohere_payload_with_dims(const GgufTensorReader& reader, std::string_view name,
                                                                                   std::span<const std::uint64_t> dims,
                                                                                   std::uint32_t owned_only_type) {
    // Owned-only needs the payload's type; read it first, decide after.
    return read_into(tensor_named(name, dims), reader, dims, [&](const CohereOwnedGgufPayload& p) { return p.ggml_type == owned_only_type; });
}

std::expected<void, std::string> quote_cohere_payload_weight(const CohereVectorPayload& weight, std::uint64_t& total, std::string_view label) {
    return quote_weight(weight, total, label);
}

std::expected<void, std::string> quote_cohere_payload_weight(const CohereMatrixPayload& weight, std::uint64_t& total, std::string_view label) {
    return quote_weight(weight, total, label);
}

// Repeats the steps of quote_weight with one more term, because this payload keeps its dims in a
// vector that holds memory of its own.
std::expected<void, std::string> quote_cohere_payload_tensor(const CohereTensorPayload& tensor, std::uint64_t& total, std::string_view label) {
    RetainedByteSum sum(total);
    auto step = sum.add_bytes(label, tensor.name.capacity());
    if (step) step = sum.add_capacity(label, tensor.dims.capacity(), 8);
    if (step) step = sum.add_capacity(label, tensor.values.capacity(), 4);
    if (step) step = add_payload_terms(tensor.payload, sum, label);
    total = sum.total();
    return step;
}

// The span owns nothing, so keep the payload alive while the bytes are in use.
std::span<const unsigned char> cohere_owned_payload_bytes(const CohereOwnedGgufPayload& payload) {
    return ggml_runtime::mapped_tensor_byte_slice(payload.tensor);
}

std::expected<std::vector<float>, CohereTransposeError> transpose_cohere_matrix(const CohereMatrixPayload& m) {
    std::uint64_t count = 0;
    // The flag marks overflow and comes with no message; the size mismatch below leaves it false
    // and explains itself in text.
    if (__builtin_mul_overflow(m.rows, m.cols, &count)) return std::unexpected(CohereTransposeError{true, {}});
    // An owned-only matrix has no decoded values and ends here unless its element count is zero,
    // so decode the matrix before transposing it. The check also keeps the loop's indices within
    // the values.
    if (m.values.size() != count) {
        return std::unexpected(CohereTransposeError{false, fmt::format("matrix transpose expected {} values, got {}", count, m.values.size())});
    }
    std::vector<float> out(count);
    // Reads values with the row index running fastest and writes them with the column index
    // running fastest. For 2 rows and 3 columns, {1, 2, 3, 4, 5, 6} becomes {1, 3, 5, 2, 4, 6}.
    // The row_major flag is not consulted, so the caller decides when a transpose is due.
    for (std::uint64_t row = 0; row < m.rows; ++row)
        for (std::uint64_t col = 0; col < m.cols; ++col) out[row * m.cols + col] = m.values[col * m.rows + row];
    return out;
}

}  // namespace vestral::models::cohere
