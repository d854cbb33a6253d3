/*
 * Names ggml element types, turns hex text into 16-byte identifiers and orders bundle entries; the
 * functions share only two file-local helpers and keep no state.
 */
#include "ggml_runtime/ggml_vocabulary.h"

#include <fmt/format.h>

#include "common/text.h"

namespace vestral::ggml_runtime {

namespace {

// Indexed by the ggml type number, so the order is fixed; null marks a number without a name here.
constexpr const char* kTypeNames[31] = {"f32",     "f16",     "q4_0",    "q4_1",   nullptr,  nullptr, "q5_0",  "q5_1",
                                        "q8_0",    "q8_1",    "q2_k",    "q3_k",   "q4_k",   "q5_k",  "q6_k",  "q8_k",
                                        "iq2_xxs", "iq2_xs",  "iq3_xxs", "iq1_s",  "iq4_nl", "iq3_s", "iq2_s", "iq4_xs",
                                        "i8",      "i16",     "i32",     "i64",    "f64",    "iq1_m", "bf16"};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string ggml_type_display_name(uint32_t type) {
    if (type < std::size(kTypeNames) && kTypeNames[type] != nullptr) return kTypeNames[type];
    return fmt::format("ggml-type-{}", type);
}

// Only lowercase hex passes. The first digit of a pair is the high half: "1f" gives 1 << 4 | 15 =
// 31.
std::optional<std::array<uint8_t, 16>> parse_attempt_id_hex(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    std::array<uint8_t, 16> out{};
    for (size_t i = 0; i < 16; ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

// Names compare without ASCII case; `second` breaks ties with its case kept.
bool bundle_entry_is_less(const BundleFileEntry& a, const BundleFileEntry& b) {
    std::string la = to_ascii_lower(a.name), lb = to_ascii_lower(b.name);
    if (la != lb) return la < lb;
    return a.second < b.second;
}

}  // namespace vestral::ggml_runtime
