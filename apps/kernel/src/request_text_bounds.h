#pragma once
// Bounds on the names a request gives, shared by the file form and the live session start: a model
// name or a target is looked up and quoted back in refusals, and is refused past the bound before
// it is copied.
#include <cstddef>
#include <optional>
#include <string_view>

namespace vestral::kernel {

inline constexpr std::size_t kMaxRequestTextBytes = 512;

// Why each is refused, in a sentence's tail after the field's name; none when it is taken.
inline std::optional<std::string_view> model_refusal(std::string_view model) {
    if (model.empty() || model.size() > kMaxRequestTextBytes) return "must name a model";
    return std::nullopt;
}
inline std::optional<std::string_view> execution_target_refusal(std::string_view target) {
    if (target.size() > kMaxRequestTextBytes) return "must name a target or a device";
    return std::nullopt;
}

}  // namespace vestral::kernel
