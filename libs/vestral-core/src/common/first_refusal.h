#pragma once
// A run of independent checks without an early return after each: the first refusal is kept and
// the text of a later one is never made. Each condition is evaluated, so a condition must be safe
// to evaluate whatever came before it.
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

namespace vestral {

template <class Error>
class FirstRefusal {
public:
    // Keeps `refusal` (or what it makes, when it is callable) when `refused` and none came before.
    template <class Refusal>
    FirstRefusal& refuse_if(bool refused, Refusal&& refusal) {
        if (!refused || first_) return *this;
        if constexpr (std::is_invocable_v<Refusal>) {
            first_.emplace(std::forward<Refusal>(refusal)());
        } else {
            first_.emplace(std::forward<Refusal>(refusal));
        }
        return *this;
    }

    // Nothing, or the first refusal.
    std::expected<void, Error> result() const {
        if (first_) return std::unexpected(*first_);
        return {};
    }

private:
    std::optional<Error> first_;
};

}  // namespace vestral
