/*
 * Splits the text a user types to pull a model into an id and an optional quant, and maps quant
 * spellings onto canonical names. Parsing keeps the quant as written; ranking and comparison put
 * names through the alias table first, so a spelling added there reaches both. Names match byte
 * for byte after trimming, so `Q8` is no alias of `q8`.
 */
#include "pull/pull_spec.h"

#include "common/unicode_trim.h"

namespace vestral::pull {

std::string InvalidPullReference::to_string() const {
    return "Invalid pull reference '" + reference + "'. Use <id> or <id>:<quant>, for example moonshine-tiny:q8.";
}

std::expected<PullReference, InvalidPullReference> parse_pull_reference(std::string_view reference) {
    std::string_view trimmed = trim_unicode_whitespace(reference);
    // Blank input is reported as it came, since its trimmed form would show nothing; later
    // failures report the trimmed text.
    if (trimmed.empty()) return std::unexpected(InvalidPullReference{std::string(reference)});
    auto invalid = [&] { return std::unexpected(InvalidPullReference{std::string(trimmed)}); };
    size_t colon = trimmed.find(':');
    // Without a colon substr takes the whole text, so one check for an empty id serves both forms.
    // ` tiny : q8 ` gives `tiny` and `q8`, while `:q8`, `tiny:` and `a:b:c` are refused.
    std::string_view model = trim_unicode_whitespace(trimmed.substr(0, colon));
    if (model.empty()) return invalid();
    if (colon == std::string_view::npos) return PullReference{std::string(model), std::nullopt};
    std::string_view rest = trimmed.substr(colon + 1);
    if (rest.find(':') != std::string_view::npos) return invalid();
    std::string_view quant = trim_unicode_whitespace(rest);
    if (quant.empty()) return invalid();
    return PullReference{std::string(model), std::string(quant)};
}

std::string_view normalize_quant_name(std::string_view name) {
    struct Alias {
        std::string_view alias, canonical;
    };
    static constexpr Alias aliases[] = {
        {"q8", "q8_0"},   {"q8_0", "q8_0"},    {"q4", "q4_k"},   {"q4_k", "q4_k"},   {"q4_k_m", "q4_k"},
        {"q4km", "q4_k"}, {"q3", "q3_k"},      {"q3_k", "q3_k"}, {"fp16", "fp16"},
    };
    std::string_view trimmed = trim_unicode_whitespace(name);
    for (const auto& a : aliases) {
        if (trimmed == a.alias) return a.canonical;
    }
    // An unknown name comes back as a view into the caller's text, so the result must not outlive
    // that text.
    return trimmed;
}

uint8_t quant_quality_rank(std::string_view name) {
    std::string_view n = normalize_quant_name(name);
    // `f32` has no table entry and arrives here unchanged. `q3_k` shares rank 0 with unknown
    // names.
    if (n == "f32") return 4;
    if (n == "fp16") return 3;
    if (n == "q8_0") return 2;
    if (n == "q4_k") return 1;
    return 0;
}

bool same_quant(std::string_view a, std::string_view b) { return normalize_quant_name(a) == normalize_quant_name(b); }

std::string_view download_source_name(DownloadSource source) {
    switch (source) {
        case DownloadSource::Hf: return "hf";
        case DownloadSource::HfMirror: return "hf-mirror";
        case DownloadSource::Weights: return "weights";
        case DownloadSource::ModelScope: return "modelscope";
    }
    return "hf";
}

}  // namespace vestral::pull
