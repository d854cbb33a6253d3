/*
 * Turns a request's optional language into the five vocabulary indices that open decoding, or into
 * a typed error. Both builders normalise the code, look it up in their own scheme's table and pass
 * the token texts to one shared resolver, which searches the vocabulary slot by slot and stops at
 * the first text it lacks. Nothing is kept between calls; the tables are compile-time constants.
 * The advertised code lists are arrays of their own beside the lookup tables, so a language added
 * to one must be added to the other.
 */
#include "models/dolphin/import/prompt.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::models::dolphin {

namespace {

using PromptKind = DolphinPromptError::Kind;

// `code` is the lookup key; `language` and `region` are stored without angle brackets, which are
// put on when the prompt is built.
struct LanguageRow {
    std::string_view code, language, region;
};

// The code and its token can differ: "yue" asks for <ct>. A region of "NULL" is ordinary text, so
// the vocabulary must hold a literal <NULL> token for those rows.
constexpr LanguageRow kMultilingual[] = {
    {"ar", "ar", "GLA"},  {"az", "az", "AZ"},   {"ba", "ba", "NULL"}, {"bn", "bn", "BD"},   {"fa", "fa", "IR"},   {"fil", "fil", "PH"},
    {"gu", "gu", "IN"},   {"hi", "hi", "IN"},   {"id", "id", "ID"},   {"ja", "ja", "JP"},   {"jv", "jv", "ID"},   {"kab", "kab", "NULL"},
    {"kk", "kk", "KZ"},   {"km", "km", "KH"},   {"ko", "ko", "KR"},   {"ks", "ks", "IN"},   {"ky", "ky", "KG"},   {"lo", "lo", "LA"},
    {"mn", "mn", "MN"},   {"mr", "mr", "IN"},   {"ms", "ms", "MY"},   {"my", "my", "MM"},   {"ne", "ne", "NP"},   {"or", "or", "IN"},
    {"pa", "pa", "IN"},   {"ps", "ps", "AF"},   {"ru", "ru", "RU"},   {"si", "si", "LK"},   {"su", "su", "ID"},   {"ta", "ta", "IN"},
    {"te", "te", "IN"},   {"tg", "tg", "TJ"},   {"th", "th", "TH"},   {"tl", "tl", "PH"},   {"ug", "ug", "NULL"}, {"ur", "ur", "IN"},
    {"uz", "uz", "UZ"},   {"vi", "vi", "VN"},   {"yue", "ct", "NULL"}, {"zh", "zh", "CN"}};

// Keys are lower case because the code is lower-cased before the search, and regions carry their
// brackets already. Only a whole key matches: "zh-tw" finds its own row and an unlisted "zh-xx"
// does not fall back to "zh".
constexpr std::pair<std::string_view, std::string_view> kRegions[] = {
    {"zh", "<CN>"},           {"zh-tw", "<TW>"},           {"zh-anhui", "<ANHUI>"},       {"zh-hebei", "<HEBEI>"},     {"zh-hubei", "<HUBEI>"},
    {"zh-shanxi", "<SHANXI>"}, {"zh-sichuan", "<SICHUAN>"}, {"zh-tianjin", "<TIANJIN>"},   {"zh-ningxia", "<NINGXIA>"}, {"zh-shaanxi", "<SHAANXI>"},
    {"zh-jiangsu", "<JIANGSU>"}, {"zh-shandong", "<SHANDONG>"}, {"zh-shanghai", "<SHANGHAI>"}, {"zh-guangdong", "<GUANGDONG>"}};

// Holds the same forty codes as kMultilingual, in the same order.
constexpr std::string_view kMultilingualCodes[] = {"ar", "az", "ba", "bn", "fa", "fil", "gu", "hi", "id", "ja", "jv", "kab", "kk", "km",
                                                   "ko", "ks", "ky", "lo", "mn", "mr", "ms", "my", "ne", "or", "pa", "ps", "ru", "si",
                                                   "su", "ta", "te", "tg", "th", "tl", "ug", "ur", "uz", "vi", "yue", "zh"};
// Holds the same fourteen codes as kRegions but in another order, with plain "zh" last.
constexpr std::string_view kDialectCodes[] = {"zh-anhui",   "zh-guangdong", "zh-hebei",   "zh-hubei",   "zh-jiangsu", "zh-ningxia", "zh-shaanxi",
                                              "zh-shandong", "zh-shanghai", "zh-shanxi", "zh-sichuan", "zh-tianjin", "zh-tw",      "zh"};

// A token's id is its position in the vocabulary. The match is exact and case-sensitive, and the
// first of any duplicates wins.
std::optional<std::uint32_t> find(std::span<const std::string> vocabulary, std::string_view text) {
    auto it = std::ranges::find(vocabulary, text);
    if (it == vocabulary.end()) return std::nullopt;
    return static_cast<std::uint32_t>(it - vocabulary.begin());
}

// `missing_language` lets each scheme choose how an absent language token is reported, since only
// the caller knows whether that token depends on the request.
std::expected<DolphinPrompt, DolphinPromptError> resolve(std::span<const std::string> vocabulary, std::string code, const std::string& language_token,
                                                         std::string_view region_token, PromptKind missing_language) {
    DolphinPrompt p;
    // The row order is the order of the ids in the prompt, and also decides which of several
    // missing tokens is reported.
    const std::pair<std::string_view, PromptKind> order[] = {{"<sos>", PromptKind::MissingControlToken},
                                                       {language_token, missing_language},
                                                       {region_token, PromptKind::MissingRegionToken},
                                                       {"<asr>", PromptKind::MissingControlToken},
                                                       {"<notimestamp>", PromptKind::MissingControlToken}};
    // The bound must equal both the rows of `order` and the size of `ids`.
    for (std::size_t i = 0; i < 5; ++i) {
        auto id = find(vocabulary, order[i].first);
        if (!id) {
            const PromptKind k = order[i].second;
            // A control token is needed whatever the language, so its error leaves the language
            // empty.
            return std::unexpected(DolphinPromptError{k, std::string(order[i].first), k == PromptKind::MissingControlToken ? std::string() : code});
        }
        p.ids[i] = *id;
    }
    // Moved only after the loop, because the error path above still reads `code`.
    p.language = std::move(code);
    return p;
}

}  // namespace

std::string DolphinPromptError::to_string() const {
    switch (kind) {
        case PromptKind::UnknownLanguage: return fmt::format("language {} is not a recognition code this Dolphin model supports", language);
        case PromptKind::MissingControlToken: return fmt::format("this dolphin pack vocab has no '{}' control token", token);
        case PromptKind::MissingRegionToken: return fmt::format("this dolphin pack vocab has no '{}' region token for language {}", token, language);
        case PromptKind::MissingLanguageToken: return fmt::format("this dolphin pack vocab has no '{}' language token for language {}", token, language);
    }
    // Reached only if `kind` holds a value outside the enumerators; there is no default case
    // above.
    return {};
}

std::string dolphin_language_code(const std::optional<std::string>& language) {
    if (!language) return "zh";
    const auto trimmed = trim_unicode_whitespace(*language);
    // For example "  ZH-TW " becomes "zh-tw", and a string of blanks becomes "zh".
    return trimmed.empty() ? std::string("zh") : to_ascii_lower(trimmed);
}

std::expected<DolphinPrompt, DolphinPromptError> build_dolphin_cn_dialect_prompt(std::span<const std::string> vocabulary,
                                                                                const std::optional<std::string>& language) {
    std::string code = dolphin_language_code(language);
    auto row = std::ranges::find(kRegions, std::string_view(code), &std::pair<std::string_view, std::string_view>::first);
    if (row == std::end(kRegions)) return std::unexpected(DolphinPromptError{PromptKind::UnknownLanguage, {}, code});
    // "zh-sichuan" gives <sos> <zh> <SICHUAN> <asr> <notimestamp>. Every dialect uses <zh>, so its
    // absence is reported as a missing control token.
    return resolve(vocabulary, std::move(code), "<zh>", row->second, PromptKind::MissingControlToken);
}

std::expected<DolphinPrompt, DolphinPromptError> build_dolphin_prompt_token_ids(std::span<const std::string> vocabulary,
                                                                               const std::optional<std::string>& language) {
    std::string code = dolphin_language_code(language);
    auto row = std::ranges::find(kMultilingual, std::string_view(code), &LanguageRow::code);
    if (row == std::end(kMultilingual)) return std::unexpected(DolphinPromptError{PromptKind::UnknownLanguage, {}, code});
    // The formatted strings are temporaries that live until this full expression ends, which
    // covers the views `resolve` takes of them. The prompt keeps the requested code, so "yue"
    // stays "yue" although its token is <ct>.
    return resolve(vocabulary, std::move(code), fmt::format("<{}>", row->language), fmt::format("<{}>", row->region), PromptKind::MissingLanguageToken);
}

std::span<const std::string_view> dolphin_multilingual_codes() { return kMultilingualCodes; }
std::span<const std::string_view> dolphin_cn_dialect_codes() { return kDialectCodes; }

}  // namespace vestral::models::dolphin
