#pragma once
// A run of fallible steps checked once at its end: the first failure is kept, and every later step
// is skipped (its lambda never runs) and answers an empty value, so the caller returns one status
// instead of one early return per step.
#include <expected>
#include <optional>
#include <string>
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
    // Runs `step()`, which returns std::expected<T, X>, unless a failure came before; a failure is
    // kept as `map(error)`. The value (true for a void step), or an empty one after any failure.
    template <class Step, class Map>
    auto take(Step&& step, Map&& map) {
        using Out = std::invoke_result_t<Step>;
        using Value = std::conditional_t<std::is_void_v<typename Out::value_type>, bool, typename Out::value_type>;
        if (error_) return Value{};
        Out out = std::forward<Step>(step)();
        if (!out) {
            error_.emplace(std::forward<Map>(map)(std::move(out.error())));
            return Value{};
        }
        if constexpr (std::is_void_v<typename Out::value_type>) {
            return true;
        } else {
            return Value(std::move(*out));
        }
    }
    // The same for a step whose failure already is an E.
    template <class Step>
    auto take(Step&& step) {
        return take(std::forward<Step>(step), [](auto&& e) -> E { return E(std::forward<decltype(e)>(e)); });
    }
    // The same, the value emplaced into `slot`, for a value without an empty state; false after any failure.
    template <class T, class Step, class Map>
    bool put(std::optional<T>& slot, Step&& step, Map&& map) {
        if (error_) return false;
        auto out = std::forward<Step>(step)();
        if (!out) {
            error_.emplace(std::forward<Map>(map)(std::move(out.error())));
            return false;
        }
        slot.emplace(std::move(*out));
        return true;
    }
    template <class T, class Step>
    bool put(std::optional<T>& slot, Step&& step) {
        return put(slot, std::forward<Step>(step), [](auto&& e) -> E { return E(std::forward<decltype(e)>(e)); });
    }
    // The first failure, or nothing.
    std::expected<void, E> status() const& {
        if (error_) return std::unexpected(*error_);
        return {};
    }
    std::expected<void, E> status() && {
        if (error_) return std::unexpected(std::move(*error_));
        return {};
    }

    // `value` once every step succeeded, else the first failure.
    template <class T>
    std::expected<std::decay_t<T>, E> result(T&& value) && {
        if (error_) return std::unexpected(std::move(*error_));
        return std::forward<T>(value);
    }

private:
    std::optional<E> error_;
};

// A map for FirstFailure<std::string>::take: the step's failure as `prefix` and the failure's text.
inline auto prefixed(std::string prefix) {
    return [prefix = std::move(prefix)](const auto& error) {
        if constexpr (requires { error.to_string(); }) {
            return prefix + error.to_string();
        } else {
            return prefix + std::string(error);
        }
    };
}

// A map for FirstFailure::take: the failure as `make(label, failure)`, for an error type built from
// the failing stage's label and the failure.
template <class Make>
auto labelled(Make make, const char* label) {
    return [make, label](const auto& error) { return make(label, error); };
}

}  // namespace vestral
