#pragma once
// Pull references ("<id>" or "<id>:<quant>"), quant aliases and ranks, and the two preference
// records that config.json and the default selection hold.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::pull {

struct PullReference {
    std::string model;
    std::optional<std::string> quant;
};

struct InvalidPullReference {
    std::string reference;
    std::string to_string() const;
};

std::expected<PullReference, InvalidPullReference> parse_pull_reference(std::string_view reference);

// The canonical name of a quant alias ("q8" -> "q8_0", "q4km" -> "q4_k"), else the trimmed text.
std::string_view normalize_quant_name(std::string_view name);
uint8_t quant_quality_rank(std::string_view name);
bool same_quant(std::string_view a, std::string_view b);

struct QuantPreference {
    enum class Mode : uint8_t { Auto, Pinned };
    Mode mode = Mode::Auto;
    std::string quant;  // set only when pinned, stored as written

    static QuantPreference automatic() { return {}; }
    static QuantPreference pinned(std::string quant) { return {Mode::Pinned, std::move(quant)}; }
    bool operator==(const QuantPreference&) const = default;
};

enum class DownloadSource : uint8_t { Hf = 0, HfMirror = 1, Weights = 2, ModelScope = 3 };
std::string_view download_source_name(DownloadSource source);

struct DownloadSourcePref {
    enum class Mode : uint8_t { Auto = 0, Pinned = 1, AutoRegion = 2 };
    Mode mode = Mode::Auto;
    DownloadSource source = DownloadSource::Hf;  // meaningful when pinned
    bool prefer_china = false;                   // meaningful for auto_region

    bool operator==(const DownloadSourcePref&) const = default;
};

}  // namespace vestral::pull
