#pragma once
// The store's record of one installed pack (refs/<model id>/<quant>.json) and the default-pack
// pointer default.json.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::model_store {

struct InstalledPack {
    std::string model_id;
    std::string display_name;
    std::string quant;
    std::string suffix;
    std::string pull;
    std::string filename;
    // As listed, the checked content object of `sha256`; the text a ref file holds here is never
    // used to find the pack.
    std::string path;
    std::string url;
    std::string hf_revision;
    std::string sha256;
    uint64_t size_bytes = 0;
    uint64_t installed_at_unix_seconds = 0;
    std::optional<std::string> source;
    bool operator==(const InstalledPack&) const = default;
};

struct DefaultPackPointer {
    std::string model_id;
    std::string quant;
    std::string suffix;
    std::string pull;
    std::string path;
    std::string sha256;
    uint64_t size_bytes = 0;
    uint64_t updated_at_unix_seconds = 0;
    bool operator==(const DefaultPackPointer&) const = default;
};

// Quant names are compared in this form: "q4", "q4km" and "q4_k_m" mean "q4_k", "q8" means
// "q8_0", "q3" means "q3_k"; other names stand for themselves (trimmed, case kept).
std::string canonical_quant_name(std::string_view quant);

}  // namespace vestral::model_store
