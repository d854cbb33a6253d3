#pragma once
// Host bytes a structure keeps, counted by reserved capacity (not length); an overflow names the
// part that was being added.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vestral {

class RetainedByteSum {
public:
    explicit RetainedByteSum(std::uint64_t start = 0) : total_(start) {}

    // capacity × width bytes: "{part} Vec capacity byte count overflowed" or, when the sum
    // overflows, "{part} retained system-memory byte sum overflowed".
    std::expected<void, std::string> add_capacity(std::string_view part, std::uint64_t capacity, std::uint64_t width) {
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(capacity, width, &bytes)) return fail(part, "Vec capacity byte count overflowed");
        return add_bytes(part, bytes);
    }
    std::expected<void, std::string> add_bytes(std::string_view part, std::uint64_t bytes) {
        std::uint64_t sum = 0;
        if (__builtin_add_overflow(total_, bytes, &sum)) return fail(part, "retained system-memory byte sum overflowed");
        total_ = sum;
        return {};
    }
    std::uint64_t total() const { return total_; }

private:
    static std::unexpected<std::string> fail(std::string_view part, std::string_view what) {
        return std::unexpected(std::string(part) + " " + std::string(what));
    }
    std::uint64_t total_;
};

// The same sum for a run of parts: the first failure is kept, every later add does nothing, and
// `total()` answers the sum or that failure.
class RetainedByteTally {
public:
    explicit RetainedByteTally(std::uint64_t start = 0) : sum_(start) {}

    void add_capacity(std::string_view part, std::uint64_t capacity, std::uint64_t width) {
        if (!error_) keep(sum_.add_capacity(part, capacity, width));
    }
    void add_bytes(std::string_view part, std::uint64_t bytes) {
        if (!error_) keep(sum_.add_bytes(part, bytes));
    }
    // count × width bytes, or "{part} byte count overflowed".
    void add_entries(std::string_view part, std::uint64_t count, std::uint64_t width) {
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(count, width, &bytes)) return fail(std::string(part) + " byte count overflowed");
        add_bytes(part, bytes);
    }
    // Keeps a failure of the caller's own unless one came before.
    void fail(std::string text) {
        if (!error_) error_ = std::move(text);
    }
    std::expected<std::uint64_t, std::string> total() const {
        if (error_) return std::unexpected(*error_);
        return sum_.total();
    }

private:
    void keep(std::expected<void, std::string> added) {
        if (!added) error_ = std::move(added.error());
    }
    RetainedByteSum sum_;
    std::optional<std::string> error_;
};

}  // namespace vestral
