#pragma once
// Runs a sequence of independent fallible steps without a check after each: the first failure is
// kept, every later step is skipped and hands back a value-initialised result, and the caller
// checks once at the end. The error returned is the one the first failing step returned itself.
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace vestral {

template <class E>
class FirstFailure {
public:
    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }

    // Keeps `error` unless a failure came before.
    void fail(E error) {
        if (!error_) error_.emplace(std::move(error));
    }

    // Keeps `error` when `holds` is false, unless a failure came before.
    void require(bool holds, E error) {
        if (!holds) fail(std::move(error));
    }

    // Runs `step` (returning std::expected<T, E>) unless a failure came before; its value, or T{}.
    template <class Step>
    auto run(Step&& step) -> typename std::invoke_result_t<Step>::value_type {
        using T = typename std::invoke_result_t<Step>::value_type;
        if (error_) return T();
        auto out = std::invoke(std::forward<Step>(step));
        if (!out) {
            error_.emplace(std::move(out.error()));
            return T();
        }
        if constexpr (!std::is_void_v<T>) return std::move(*out);
    }

    // `value`, or the first failure.
    template <class T>
    std::expected<T, E> result(T value) const {
        if (error_) return std::unexpected(*error_);
        return value;
    }
    std::expected<void, E> status() const {
        if (error_) return std::unexpected(*error_);
        return {};
    }

private:
    std::optional<E> error_;
};

}  // namespace vestral
