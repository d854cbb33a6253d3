/*
 * Keeps the known model series in a constant table and decides whether two names mean the same
 * model. Name comparison goes through the alias lookup, which returns pointers into that table, so
 * two aliases of one series yield the same address.
 */
#include "pull/model_series.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::pull {

namespace {

using sv = std::string_view;

constexpr sv kCohereAliases[] = {"cohere", "cohere-transcribe"};
constexpr sv kCohereSizes[] = {"2b"};
constexpr sv kMoonshineAliases[] = {"moonshine"};
constexpr sv kMoonshineSizes[] = {"tiny"};
constexpr sv kQwenAliases[] = {"qwen", "qwen-asr", "qwen3", "qwen3-asr"};
constexpr sv kQwenSizes[] = {"0.6b", "1.7b"};
constexpr sv kWhisperAliases[] = {"whisper"};
constexpr sv kWhisperSizes[] = {"tiny", "base", "small", "medium", "large", "turbo",
                                "tiny.en", "base.en", "small.en", "medium.en"};
constexpr sv kXasrAliases[] = {"xasr", "x-asr", "xasr-zipformer"};
constexpr sv kXasrSizes[] = {"0.16b"};

// The last string of each row also appears in that row's size list; keep the two in step when
// editing sizes.
constexpr std::array<ModelSeries, 5> kSeries{{
    {"cohere", kCohereAliases, kCohereSizes, "2b"},
    {"moonshine", kMoonshineAliases, kMoonshineSizes, "tiny"},
    {"qwen", kQwenAliases, kQwenSizes, "0.6b"},
    {"whisper", kWhisperAliases, kWhisperSizes, "small"},
    {"xasr-zipformer", kXasrAliases, kXasrSizes, "0.16b"},
}};

}  // namespace

std::span<const ModelSeries> model_series() { return kSeries; }

// The match is exact, and the returned pointer stays valid for the whole program.
const ModelSeries* find_series_by_alias(std::string_view name) {
    for (const auto& series : kSeries) {
        if (std::find(series.aliases.begin(), series.aliases.end(), name) != series.aliases.end()) return &series;
    }
    return nullptr;
}

bool same_model_name(std::string_view a, std::string_view b) {
    if (equals_ignore_ascii_case(a, b)) return true;
    const ModelSeries* sa = find_series_by_alias(trim_unicode_whitespace(a));
    const ModelSeries* sb = find_series_by_alias(trim_unicode_whitespace(b));
    // The null check keeps two different unknown names from counting as equal, while "qwen3" and
    // "qwen-asr" meet in one row.
    return sa != nullptr && sa == sb;
}

}  // namespace vestral::pull
