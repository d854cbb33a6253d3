#pragma once
// Small shared vocabulary: ggml type display names, request-attempt identifiers and the order of
// backend-bundle file entries.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::ggml_runtime {

std::string ggml_type_display_name(uint32_t type);
std::optional<std::array<uint8_t, 16>> parse_attempt_id_hex(std::string_view text);

struct BundleFileEntry {
    std::string name;
    std::string second;
};
bool bundle_entry_is_less(const BundleFileEntry& a, const BundleFileEntry& b);

}  // namespace vestral::ggml_runtime
