#pragma once
// The first failure of a run of fallible steps whose values go into fields: once a step has
// failed, later results are dropped, so the run reads as its steps in order with one check at
// the end. Steps after a failure still run; keep them free of side effects and cheap.
#include <expected>
#include <optional>
#include <utility>

namespace vestral {

template <class E>
class FirstFailure {
public:
    // `result`'s value into `into`, or its failure kept; false once any step has failed.
    template <class T, class U>
    bool take(std::expected<T, E> result, U& into) {
        if (error_) return false;
        if (!result) return fail(std::move(result.error()));
        into = std::move(*result);
        return true;
    }
    bool check(std::expected<void, E> result) {
        if (error_) return false;
        if (!result) return fail(std::move(result.error()));
        return true;
    }
    // `step()` (returning std::expected<void, E>) made only while nothing has failed: for steps
    // with effects, or dear ones.
    template <class Step>
    bool run(Step&& step) {
        return error_ ? false : check(std::forward<Step>(step)());
    }
    // Keeps a failure of the caller's own unless one came before; false.
    bool fail(E error) {
        if (!error_) error_.emplace(std::move(error));
        return false;
    }
    bool ok() const { return !error_; }
    std::expected<void, E> status() const {
        if (error_) return std::unexpected(*error_);
        return {};
    }

private:
    std::optional<E> error_;
};

}  // namespace vestral
