/*
 * Sorts tensor names into quantization roles by suffix and prefix alone, through one shared
 * routine that takes each scheme's list of protected prefixes.
 */
#include "arch/tensor_roles.h"

#include <array>

namespace vestral::arch {
namespace {

constexpr std::string_view kWeightSuffix = ".weight";

template <std::size_t N>
std::uint8_t classify_weight(std::string_view name, const std::array<std::string_view, N>& protected_prefixes) {
    // The suffix is tested before the prefixes: with "enc." protected, "enc.0.bias" gives 5,
    // "enc.0.weight" 0 and "dec.0.weight" 1.
    if (name.size() < kWeightSuffix.size() || !name.ends_with(kWeightSuffix)) return 5;
    for (auto prefix : protected_prefixes) {
        if (name.starts_with(prefix)) return 0;
    }
    return 1;
}

}  // namespace

std::uint8_t classify_mimo_tensor(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kProtected{"audiotok.", "inlocal.", "speech_embd.", "speech_group_proj."};
    return classify_weight(name, kProtected);
}

std::uint8_t classify_encoder_tensor(std::string_view name) {
    static constexpr std::array<std::string_view, 1> kProtected{"enc."};
    return classify_weight(name, kProtected);
}

}  // namespace vestral::arch
