/*
 * Gathers a model's weights and adds up their host bytes without an error check after every step.
 * The reader class sends its typed reads through one shared take, and the quote class adds each
 * record to a single total. Both remember the first error, so the caller can run a whole sequence
 * and must ask for the outcome at the end.
 */
#pragma once
// Weight reads that stop at the first failure: later reads return empty records and
// are not attempted, and the first error is kept for the caller; and the running host-byte quote
// of the records read.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/first_failure.h"
#include "common/retained_bytes.h"
#include "models/cohere/payload.h"

namespace vestral::models::cohere {

// A skipped or failed read hands back an empty record, so check failed() before relying on what
// was read.
class CohereWeightReads {
public:
    // Only a reference is kept, so the reader must outlive this object.
    explicit CohereWeightReads(const GgufTensorReader& reader) : reader_(reader) {}

    CohereVectorPayload vector(std::string_view name, std::uint64_t len, bool allow_owned_only) {
        return take([&] { return read_cohere_vector_payload(reader_, name, len, allow_owned_only); });
    }
    // Row-major required, owned-only allowed.
    CohereMatrixPayload matrix(std::string_view name, std::uint64_t rows, std::uint64_t cols) {
        return take([&] { return read_cohere_matrix_payload(reader_, name, rows, cols, true, true); });
    }
    // Differs from matrix in one flag: row-major layout is not required here.
    CohereMatrixPayload table(std::string_view name, std::uint64_t rows, std::uint64_t cols) {
        return take([&] { return read_cohere_matrix_payload(reader_, name, rows, cols, false, true); });
    }
    CohereVectorPayload exact(std::string_view name, std::uint64_t a, std::uint64_t b) {
        return take([&] { return read_cohere_exact_dims_payload(reader_, name, a, b); });
    }
    CohereTensorPayload ranked(std::string_view name, std::span<const std::uint64_t> ranks, std::span<const std::uint64_t> required,
                               bool allow_owned_only) {
        return take([&] { return read_cohere_ranked_payload(reader_, name, ranks, required, allow_owned_only); });
    }
    // Also open to callers with their own reads. The callable must return an expected-like type,
    // since its value_type decides what take returns.
    template <typename Read>
    auto take(Read read) -> typename decltype(read())::value_type {
        // A read without a value has nothing to return, so it needs a separate branch that only
        // records its failure.
        if constexpr (std::is_void_v<typename decltype(read())::value_type>) {
            failure_.take(read);
        } else {
            return failure_.take(read);
        }
    }

    bool failed() const { return !failure_.ok(); }
    // Call this only when failed() is true, as there is no error to return otherwise.
    CohereTensorError error() const { return failure_.status().error(); }

private:
    const GgufTensorReader& reader_;
    FirstFailure<CohereTensorError> failure_;
};

// A running host-byte quote over weight records; the first failing term ends it.
class CohereWeightQuote {
public:
    template <typename Weight>
    void weight(const Weight& w, std::string_view label) {
        // After an error the total no longer counts, so further terms are skipped and the first
        // message stays.
        if (error_) return;
        if (auto r = quote_cohere_payload_weight(w, total_, label); !r) error_ = r.error();
    }
    void tensor(const CohereTensorPayload& t, std::string_view label) {
        if (error_) return;
        if (auto r = quote_cohere_payload_tensor(t, total_, label); !r) error_ = r.error();
    }
    void capacity(std::string_view label, std::uint64_t count, std::uint64_t width) {
        if (error_) return;
        // Starts from the total so far, so the addition is checked against the whole sum and not
        // just this term.
        RetainedByteSum sum(total_);
        if (auto r = sum.add_capacity(label, count, width); !r) error_ = r.error();
        // Written back even after a failure, which does no harm because result() then returns the
        // error instead of the total.
        total_ = sum.total();
    }
    std::expected<std::uint64_t, std::string> result() const {
        if (error_) return std::unexpected(*error_);
        return total_;
    }

private:
    std::uint64_t total_ = 0;
    std::optional<std::string> error_;
};

}  // namespace vestral::models::cohere
