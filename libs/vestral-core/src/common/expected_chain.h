#pragma once
// The monadic operations of std::expected (and_then, transform, transform_error) as free
// functions: g++ 12's library does not have the members yet.
#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace vestral {

// f(value) for a value (f() for void), which returns a std::expected with the same error type.
template <class T, class E, class F>
auto and_then(std::expected<T, E>&& in, F&& f) {
    if constexpr (std::is_void_v<T>) {
        using Out = std::invoke_result_t<F>;
        if (!in) return Out(std::unexpect, std::move(in.error()));
        return std::invoke(std::forward<F>(f));
    } else {
        using Out = std::invoke_result_t<F, T&&>;
        if (!in) return Out(std::unexpect, std::move(in.error()));
        return std::invoke(std::forward<F>(f), std::move(*in));
    }
}

// The value mapped by f; the error passes as it is.
template <class T, class E, class F>
auto transform_value(std::expected<T, E>&& in, F&& f) {
    using U = std::invoke_result_t<F, T&&>;
    if (!in) return std::expected<U, E>(std::unexpect, std::move(in.error()));
    return std::expected<U, E>(std::invoke(std::forward<F>(f), std::move(*in)));
}

// The error mapped by f; the value passes as it is.
template <class T, class E, class F>
auto transform_error(std::expected<T, E>&& in, F&& f) {
    using G = std::invoke_result_t<F, E&&>;
    using Out = std::expected<T, G>;
    if (in) {
        if constexpr (std::is_void_v<T>) return Out();
        else return Out(std::move(*in));
    }
    return Out(std::unexpect, std::invoke(std::forward<F>(f), std::move(in.error())));
}

}  // namespace vestral
