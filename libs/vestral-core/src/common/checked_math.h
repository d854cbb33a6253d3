#pragma once
// Checked size arithmetic: every byte count and size goes through these, and an overflow
// is an error that names the quantity.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vestral {

struct OverflowError {
    std::string quantity;
    std::string to_string() const { return quantity + " overflows usize"; }
};

template <class T>
std::optional<T> checked_add(T a, T b) {
    T out;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

template <class T>
std::optional<T> checked_sub(T a, T b) {
    T out;
    if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
    return out;
}

template <class T>
std::optional<T> checked_mul(T a, T b) {
    T out;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// The product of a tensor's dims; nothing when it does not fit.
inline std::optional<std::uint64_t> checked_element_count(std::span<const std::uint64_t> dims) {
    std::uint64_t n = 1;
    for (std::uint64_t d : dims) {
        if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
    }
    return n;
}

// Counters and figures that stop at the ends of the range instead of failing.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return checked_add(a, b).value_or(UINT64_MAX); }
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return checked_mul(a, b).value_or(UINT64_MAX); }
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

template <class T>
std::expected<T, OverflowError> checked_add(T a, T b, std::string_view quantity) {
    if (auto v = checked_add(a, b)) return *v;
    return std::unexpected(OverflowError{std::string(quantity)});
}

template <class T>
std::expected<T, OverflowError> checked_mul(T a, T b, std::string_view quantity) {
    if (auto v = checked_mul(a, b)) return *v;
    return std::unexpected(OverflowError{std::string(quantity)});
}

}  // namespace vestral
