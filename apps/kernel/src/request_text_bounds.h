#pragma once
// Bounds on the short texts of a request, shared by the file form and the live session start. A
// model name or a target is looked up and quoted back in refusals; a prompt reaches the decoders
// with every snapshot of a live session. Each is refused past the bound before it is copied.
#include <cstddef>
#include <optional>
#include <string>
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
inline std::optional<std::string> prompt_refusal(std::string_view prompt) {
    if (prompt.size() > kMaxRequestTextBytes) return "is longer than " + std::to_string(kMaxRequestTextBytes) + " bytes";
    return std::nullopt;
}

}  // namespace vestral::kernel
