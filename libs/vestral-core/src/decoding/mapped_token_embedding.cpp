/*
 * Describes a token-embedding matrix held in a pack, gathers the rows of requested token ids from
 * it as floats, and quotes the bytes such a matrix takes. The storage form is chosen once, by
 * element type, when the tensor is mapped; the gather then dispatches on that form for each id.
 * Scalar types are read value by value, other types are dequantized a row at a time, and owned
 * floats are copied. The helpers append to one output vector that the caller receives only if
 * every id succeeded.
 */
#include "decoding/mapped_token_embedding.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "common/checked_math.h"
#include "common/half_float.h"
#include "common/overloaded.h"

namespace vestral::decoding {

namespace {

using EmbeddingError = MappedTokenEmbeddingError;
using EmbeddingKind = EmbeddingError::Kind;

constexpr std::int32_t kF32 = 0;
constexpr std::int32_t kF16 = 1;

// Serves Overflow and NonFinite, whose texts need no further fields; the other kinds fill in their
// details where they are raised.
std::unexpected<EmbeddingError> fail(EmbeddingKind kind) { return std::unexpected(EmbeddingError{kind}); }

std::unexpected<EmbeddingError> read_failed(std::string message) {
    EmbeddingError e{EmbeddingKind::ReadFailed};
    e.message = std::move(message);
    return std::unexpected(std::move(e));
}

// Appends the `width` values of token t. With width 3, vocab 5 and t 2, a token-major matrix is
// read at elements 6, 7, 8 and a vocabulary-major one at 2, 7, 12, one value from each column of
// 5. A failure midway leaves part of the row in `out`, so the caller must drop the vector.
std::expected<void, EmbeddingError> gather_elements(const MappedElements& m, std::uint64_t width, std::uint64_t vocab, std::uint64_t t,
                                           std::vector<float>& out) {
    // Quantized types pack values into blocks, so a single value has no byte offset of its own and
    // the arithmetic below would not hold.
    if (m.tensor.ggml_type != kF32 && m.tensor.ggml_type != kF16) {
        return read_failed(fmt::format("mapped scalar gather does not support ggml_type {}; quantized tensors must be token-major",
                                       m.tensor.ggml_type));
    }
    const auto payload = ggml_runtime::mapped_tensor_byte_slice(m.tensor);
    const std::uint64_t element = m.tensor.ggml_type == kF32 ? 4 : 2;
    for (std::uint64_t i = 0; i < width; ++i) {
        std::optional<std::uint64_t> index;
        if (m.vocab_major) {
            const auto column = checked_mul(i, vocab);
            if (column) index = checked_add(*column, t);
        } else {
            index = checked_add(t * width, i);  // t × width was checked by the caller
        }
        // Works out where the element ends rather than where it starts, so a single comparison
        // bounds all its bytes: F16 element 7 ends at byte 16 and is read from byte 14. An
        // overflow in any step leaves an empty optional, which ends in the same error.
        const auto next = index ? checked_add<std::uint64_t>(*index, 1) : std::nullopt;
        const auto end = next ? checked_mul(*next, element) : std::nullopt;
        if (!end || *end > payload.size()) return fail(EmbeddingKind::Overflow);
        const unsigned char* p = payload.data() + (*end - element);
        float v;
        if (element == 4) {
            // Copied bytewise because a pointer into the payload need not be aligned for a float;
            // the F16 branch does the same.
            std::memcpy(&v, p, 4);
        } else {
            std::uint16_t h;
            std::memcpy(&h, p, 2);
            v = ggml_runtime::half_to_float(h);
        }
        if (!std::isfinite(v)) return fail(EmbeddingKind::NonFinite);
        out.push_back(v);
    }
    return {};
}

std::expected<void, EmbeddingError> gather_row(const MappedRows& m, std::uint64_t width, std::uint64_t t, std::vector<float>& out) {
    const auto payload = ggml_runtime::mapped_tensor_byte_slice(m.tensor);
    const auto start = checked_mul(t, m.row_bytes);
    const auto end = start ? checked_add(*start, m.row_bytes) : std::nullopt;
    if (!end || *end > payload.size()) return fail(EmbeddingKind::Overflow);
    // `out` already holds the rows of earlier ids, so the finite check below starts where this row
    // begins.
    const std::size_t before = out.size();
    auto row = payload.subspan(static_cast<std::size_t>(*start), static_cast<std::size_t>(m.row_bytes));
    if (auto ok = ggml_runtime::dequantize_gguf_row(m.tensor.ggml_type, row, width, out); !ok) return read_failed(ok.error());
    for (std::size_t i = before; i < out.size(); ++i) {
        if (!std::isfinite(out[i])) return fail(EmbeddingKind::NonFinite);
    }
    return {};
}

}  // namespace

std::expected<MappedTokenEmbedding, MappedTokenEmbeddingError> map_token_embedding(const ggml_runtime::GgufTensorReader& reader,
                                                                                 std::string_view tensor_name, std::uint64_t width,
                                                                                 std::uint64_t vocab_size) {
    auto tensor = ggml_runtime::read_owned_gguf_tensor(reader, tensor_name);
    if (!tensor) return read_failed(tensor.error().to_string());
    // Only the token-major order passes here, hence the `false` for vocab_major below. Refusing an
    // empty vocabulary also protects the division that yields row_bytes.
    if (tensor->dims.size() != 2 || tensor->dims[0] != width || tensor->dims[1] != vocab_size || vocab_size == 0) {
        EmbeddingError e{EmbeddingKind::InvalidShape};
        e.tensor_name = std::string(tensor_name);
        e.shape = ggml_runtime::format_dims(tensor->dims);
        e.detail = fmt::format("expected [{}, {}]", width, vocab_size);
        return std::unexpected(std::move(e));
    }
    MappedTokenEmbedding out;
    out.width = width;
    out.vocab_size = vocab_size;
    if (tensor->ggml_type == kF32 || tensor->ggml_type == kF16) {
        out.data = MappedElements{std::move(*tensor), false};
    } else {
        // Taken before the tensor is moved into the variant. A payload of 4000 bytes for 100
        // tokens gives rows of 40 bytes.
        const std::uint64_t row_bytes = tensor->payload_length / vocab_size;
        out.data = MappedRows{std::move(*tensor), row_bytes};
    }
    return out;
}

std::string MappedTokenEmbeddingError::to_string() const {
    switch (kind) {
        case EmbeddingKind::ReadFailed: return "mapped token embedding tensor read failed: " + message;
        case EmbeddingKind::InvalidShape: return fmt::format("mapped token embedding tensor '{}' has invalid shape {}: {}", tensor_name, shape, detail);
        case EmbeddingKind::TokenOutOfVocab:
            return fmt::format("mapped token embedding row gather token id {} is out of vocab_size={}", token_id, vocab_size);
        case EmbeddingKind::Overflow: return "mapped token embedding row gather overflowed";
        case EmbeddingKind::NonFinite: return "mapped token embedding tensor contains non-finite values";
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return {};
}

std::expected<std::vector<float>, EmbeddingError> gather_mapped_token_embeddings(const MappedTokenEmbedding& e, std::span<const std::uint32_t> ids) {
    // Checked up front because the product sizes the reservation; the rows then append without
    // reallocating.
    const auto total = checked_mul<std::uint64_t>(ids.size(), e.width);
    if (!total) return fail(EmbeddingKind::Overflow);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(*total));
    for (std::uint32_t t : ids) {
        // Tested before any offset is computed, so a bad id is reported by number instead of as an
        // overflow. With vocab_size 100, id 100 is the first refused.
        if (t >= e.vocab_size) {
            EmbeddingError err{EmbeddingKind::TokenOutOfVocab};
            err.vocab_size = e.vocab_size;
            err.token_id = t;
            return std::unexpected(std::move(err));
        }
        // Computed for every storage form, though only the owned one reads it: gather_elements
        // relies on this check when it multiplies t by width unchecked.
        const auto base = checked_mul<std::uint64_t>(t, e.width);
        if (!base) return fail(EmbeddingKind::Overflow);
        auto ok = std::visit(Overloaded{[&](const OwnedF32Embedding& o) -> std::expected<void, EmbeddingError> {
                                            if (*base + e.width > o.values.size()) return fail(EmbeddingKind::Overflow);
                                            out.insert(out.end(), o.values.begin() + static_cast<std::ptrdiff_t>(*base),
                                                       o.values.begin() + static_cast<std::ptrdiff_t>(*base + e.width));
                                            return {};
                                        },
                                        [&](const MappedElements& m) { return gather_elements(m, e.width, e.vocab_size, t, out); },
                                        [&](const MappedRows& m) { return gather_row(m, e.width, t, out); }},
                             e.data);
        if (!ok) return std::unexpected(std::move(ok.error()));
    }
    return out;
}

std::expected<std::vector<float>, EmbeddingError> transpose_f32_embedding_matrix(std::span<const float> values, std::string_view tensor_name,
                                                                       std::uint64_t rows, std::uint64_t columns) {
    const auto count = checked_mul(rows, columns);
    if (!count) return fail(EmbeddingKind::Overflow);
    // An exact length match keeps both index expressions in the loop below within their vectors.
    if (values.size() != *count) {
        EmbeddingError e{EmbeddingKind::InvalidShape};
        e.tensor_name = std::string(tensor_name);
        e.shape = fmt::format("[{}, {}]", rows, columns);
        e.detail = fmt::format("expected {} values from shape, got {}", *count, values.size());
        return std::unexpected(std::move(e));
    }
    std::vector<float> out(values.size());
    for (std::uint64_t r = 0; r < rows; ++r) {
        // The value at row r, column c lands at row c, column r: 2 rows of 3 holding {1, 2, 3, 4,
        // 5, 6} become {1, 4, 2, 5, 3, 6}.
        for (std::uint64_t c = 0; c < columns; ++c) out[c * rows + r] = values[r * columns + c];
    }
    return out;
}

std::expected<std::uint64_t, std::string> quote_mapped_token_embedding_bytes(const MappedTokenEmbedding& embedding) {
    // Counts capacity rather than size, since reserved but unused floats occupy memory too. The
    // two mapped forms count only the tensor's metadata, as their values stay in the pack.
    return std::visit(Overloaded{[](const OwnedF32Embedding& o) -> std::expected<std::uint64_t, std::string> {
                                     auto bytes = checked_mul<std::uint64_t>(o.values.capacity(), 4);
                                     if (!bytes) return std::unexpected(std::string("mapped token embedding f32 Vec capacity byte count overflowed"));
                                     return *bytes;
                                 },
                                 [](const MappedElements& m) { return ggml_runtime::quote_owned_tensor_metadata(m.tensor); },
                                 [](const MappedRows& m) { return ggml_runtime::quote_owned_tensor_metadata(m.tensor); }},
                      embedding.data);
}

std::expected<TensorByteQuote, std::string> quote_owned_tensor_bytes(const ggml_runtime::GgufTensorIndex& index,
                                                                    std::string_view tensor_name, std::uint64_t width,
                                                                    std::uint64_t vocab_size) {
    const auto* entry = ggml_runtime::find_gguf_tensor_entry(index, tensor_name);
    if (entry == nullptr) return std::unexpected(fmt::format("required tensor '{}' is missing", tensor_name));
    const auto& dims = entry->dims;
    if (dims.size() != 2) return std::unexpected(fmt::format("tensor '{}' must be rank 2, got {}", tensor_name, dims.size()));
    // A square matrix, with width equal to vocab_size, matches both orders and is taken as
    // token-major.
    const bool token_major = dims[0] == width && dims[1] == vocab_size;
    if (!token_major && !(dims[0] == vocab_size && dims[1] == width)) {
        return std::unexpected(fmt::format("tensor '{}' has shape [{}, {}], expected [{}, {}] or [{}, {}]", tensor_name, dims[0],
                                           dims[1], width, vocab_size, vocab_size, width));
    }
    // These layouts can be gathered from the pack directly, so the quote covers descriptive data
    // only: the two name lengths plus a fixed 32 bytes. Names of 17 and 4 characters give 53, for
    // peak and retained alike. What falls through is vocabulary-major and neither F32 nor F16.
    if (token_major || entry->ggml_type == static_cast<std::uint32_t>(kF32) || entry->ggml_type == static_cast<std::uint32_t>(kF16)) {
        auto sum = checked_add<std::uint64_t>(entry->name.size(), entry->type_name.size());
        if (!sum) return std::unexpected(std::string("owned GGUF tensor type name quote retained system-memory byte sum overflowed"));
        sum = checked_add<std::uint64_t>(*sum, 32);
        if (!sum) return std::unexpected(std::string("owned GGUF tensor platform dims quote retained system-memory byte sum overflowed"));
        return TensorByteQuote{*sum, *sum};
    }
    const auto values = checked_mul(width, vocab_size);
    if (!values) return std::unexpected(fmt::format("tensor '{}' f32 transpose quote overflowed", tensor_name));
    const auto retained = checked_mul<std::uint64_t>(*values, 4);
    // Twice the retained size, because a transpose that is not in place holds its f32 input and
    // output together. Width 2 and vocab_size 3 make 6 values: 48 bytes at the peak, 24 kept.
    const auto peak = checked_mul<std::uint64_t>(*values, 8);
    if (!retained || !peak) return std::unexpected(fmt::format("tensor '{}' transpose peak quote overflowed", tensor_name));
    return TensorByteQuote{*peak, *retained};
}

}  // namespace vestral::decoding
