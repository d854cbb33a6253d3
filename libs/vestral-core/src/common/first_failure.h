#pragma once
// The first failure of a run of fallible steps written one after another without a return after
// each, checked once at the end. Once one has failed no later step runs (its lambda is never
// called), so a step may rely on the ones before it; a condition is evaluated by the caller, so it
// must be safe to evaluate whatever failed before.
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vestral {

template <class E>
class FirstFailure {
    // A failure kept as it is (or as its display text, see keep()).
    struct Kept {
        template <class Error>
        Error&& operator()(Error&& error) const {
            return std::forward<Error>(error);
        }
    };

public:
    bool ok() const { return !failure_; }
    explicit operator bool() const { return ok(); }

    // Keeps `error` unless a failure came before.
    void fail(E error) {
        if (!failure_) failure_.emplace(std::move(error));
    }
    // Keeps `error` when `holds` is false, unless a failure came before.
    void require(bool holds, E error) {
        if (!holds) fail(std::move(error));
    }
    // Keeps `error()` when `failed`; `error` does not run once a step has failed.
    template <class Error>
    FirstFailure& refuse_if(bool failed, Error&& error) {
        if (!failure_ && failed) failure_.emplace(std::forward<Error>(error)());
        return *this;
    }
    // Keeps the failure of a step already run, described by `describe`: its value, or a
    // value-initialised one once anything has failed.
    template <class T, class Error, class Describe = Kept>
    T take(std::expected<T, Error> done, Describe&& describe = {}) {
        if (!done) {
            if (!failure_) keep(std::forward<Describe>(describe)(std::move(done.error())));
        }
        if constexpr (!std::is_void_v<T>) return ok() ? std::move(*done) : T{};
    }
    // The same for `step()`, run only while nothing has failed.
    template <class Step, class Describe = Kept>
    auto then(Step&& step, Describe&& describe = {}) {
        using T = typename std::invoke_result_t<Step>::value_type;
        if (failure_) return T();
        return take(std::forward<Step>(step)(), std::forward<Describe>(describe));
    }
    // The value of `step()`, or nothing once it or an earlier step has failed.
    template <class Step, class Describe = Kept>
    auto value(Step&& step, Describe&& describe = {}) -> std::optional<typename std::invoke_result_t<Step>::value_type> {
        if (failure_) return std::nullopt;
        auto done = std::forward<Step>(step)();
        if (!done) {
            keep(std::forward<Describe>(describe)(std::move(done.error())));
            return std::nullopt;
        }
        return std::move(*done);
    }
    // Runs `step()`, an std::expected, keeping a failure as `map(error)`: the value (true for a void
    // step), or a default one once it or an earlier step has failed.
    template <class Step, class Map = Kept>
        requires std::invocable<Step&>
    auto take(Step&& step, Map&& map = {}) {
        using Out = std::invoke_result_t<Step>;
        using Value = std::conditional_t<std::is_void_v<typename Out::value_type>, bool, typename Out::value_type>;
        if (failure_) return Value{};
        Out out = std::forward<Step>(step)();
        if (!out) {
            keep(std::forward<Map>(map)(std::move(out.error())));
            return Value{};
        }
        if constexpr (std::is_void_v<typename Out::value_type>) {
            return true;
        } else {
            return Value(std::move(*out));
        }
    }
    // The same, the value emplaced into `slot`, for a value without an empty state; false after any failure.
    template <class T, class Step, class Map = Kept>
    bool put(std::optional<T>& slot, Step&& step, Map&& map = {}) {
        if (failure_) return false;
        auto out = std::forward<Step>(step)();
        if (!out) {
            keep(std::forward<Map>(map)(std::move(out.error())));
            return false;
        }
        slot.emplace(std::move(*out));
        return true;
    }

    // The first failure, or nothing.
    std::expected<void, E> status() const& {
        if (failure_) return std::unexpected(*failure_);
        return {};
    }
    std::expected<void, E> status() && { return std::move(*this).result(); }
    std::expected<void, E> result() && {
        if (failure_) return std::unexpected(std::move(*failure_));
        return {};
    }
    // The failure, for a caller that cannot go on without the values of the steps before; only
    // once a step has failed.
    std::unexpected<E> failure() const& { return std::unexpected(*failure_); }
    std::unexpected<E> failure() && { return std::unexpected(std::move(*failure_)); }
    // `make()` as the result, or the failure.
    template <class Make>
        requires std::invocable<Make&>
    auto result(Make&& make) && -> std::expected<std::invoke_result_t<Make>, E> {
        if (failure_) return std::unexpected(std::move(*failure_));
        return std::forward<Make>(make)();
    }
    // `value` once every step succeeded, else the first failure.
    template <class T>
        requires(!std::invocable<T&>)
    std::expected<std::decay_t<T>, E> result(T&& value) const& {
        if (failure_) return std::unexpected(*failure_);
        return std::forward<T>(value);
    }
    template <class T>
        requires(!std::invocable<T&>)
    std::expected<std::decay_t<T>, E> result(T&& value) && {
        if (failure_) return std::unexpected(std::move(*failure_));
        return std::forward<T>(value);
    }

private:
    // A failure of another kind is kept as its display text.
    template <class Error>
    void keep(Error&& error) {
        if constexpr (std::is_constructible_v<E, Error&&>) {
            failure_.emplace(std::forward<Error>(error));
        } else {
            failure_.emplace(error.to_string());
        }
    }

    std::optional<E> failure_;
};

// A failure's text: itself when it is text, else its display text.
template <class Error>
std::string failure_text(const Error& error) {
    if constexpr (std::is_convertible_v<const Error&, std::string>) {
        return std::string(error);
    } else {
        return error.to_string();
    }
}

// Describes a failure as its text after `prefix`.
inline auto prefixed(std::string_view prefix) {
    return [prefix = std::string(prefix)](const auto& error) { return prefix + failure_text(error); };
}

// Describes a failure as `make(label, failure)`, for an error type built from the failing stage's
// label and the failure.
template <class Make>
auto labelled(Make make, const char* label) {
    return [make, label](const auto& error) { return make(label, error); };
}

// Describes a failure as the error of `kind` carrying the failure's text, for an error type built
// from a kind and a text.
template <class Error>
auto failed_as(typename Error::Kind kind) {
    return [kind](const auto& error) { return Error{kind, failure_text(error)}; };
}

// Keeps `text` as the failure of a run whose failures are text when `failed` (a static text: the
// string is built only when it is kept).
inline void refuse_text_if(FirstFailure<std::string>& run, bool failed, const char* text) {
    run.refuse_if(failed, [text] { return std::string(text); });
}

}  // namespace vestral
