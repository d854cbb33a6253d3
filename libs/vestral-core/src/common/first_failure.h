#pragma once
// A run of independent fallible checks without a return after each: the first failure is kept,
// later ones add nothing, and the caller reads it once at the end. Steps with effects go through
// `then`, which runs them only while nothing has failed.
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

namespace vestral {

template <class E>
class FirstFailure {
    // A step's error as this run's: converted, or its text.
    struct AsIs {
        template <class F>
        E operator()(F&& error) const {
            if constexpr (std::is_constructible_v<E, F&&>) {
                return E(std::forward<F>(error));
            } else {
                return E(error.to_string());
            }
        }
    };

public:
    bool ok() const { return !error_.has_value(); }

    // Keeps `error` unless a failure came before.
    void fail(E error) {
        if (ok()) error_.emplace(std::move(error));
    }
    // Keeps a step's failure, mapped by `as`; the step's value, or T{} once anything has failed.
    template <class T, class F, class As = AsIs>
    T take(std::expected<T, F> step, As&& as = {}) {
        if (!step) fail(std::forward<As>(as)(std::move(step.error())));
        if constexpr (!std::is_void_v<T>) return ok() ? std::move(*step) : T{};
    }
    // The same for `step()`, run only while nothing has failed.
    template <class Step, class As = AsIs>
    auto then(Step&& step, As&& as = {}) {
        using T = typename std::invoke_result_t<Step>::value_type;
        if (!ok()) return T();
        return take(std::forward<Step>(step)(), std::forward<As>(as));
    }

    // Nothing, or the first failure.
    std::expected<void, E> status() const {
        if (error_) return std::unexpected(*error_);
        return {};
    }
    // The first failure, for a caller that has seen `ok()` false.
    std::unexpected<E> failure() const { return std::unexpected(*error_); }
    // `value`, or the first failure.
    template <class T>
    std::expected<T, E> result(T value) const {
        if (error_) return std::unexpected(*error_);
        return value;
    }

private:
    std::optional<E> error_;
};

}  // namespace vestral
