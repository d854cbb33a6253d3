/*
 * Defines the catalog's model entry and how it is read from JSON. Each enumeration has a struct of
 * known words and a fallback, and a json::Codec specialization connects the two; the records for
 * the texts and the model then list their keys next to the members they fill. Meaning is judged
 * later: catalog_hiding.cpp drops models whose kind, license class or capability role came out as
 * Unrecognized.
 */
#pragma once
// One model or capability pack of the signed catalog, with its display texts. Reading checks
// shape only; an enumeration word this build does not know reads as Unrecognized, and the
// catalog's loader decides what to do with such an entry.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/catalog_capability.h"
#include "backend/catalog_files.h"
#include "json/open_vocabulary.h"
#include "json/record.h"

namespace vestral::catalog {

// Unrecognized is the result for a word missing from the table, so a switch over these values has
// to handle it.
enum class CatalogModelKind : uint8_t { AsrModel, CapabilityPack, TranslationModel, Unrecognized };
enum class CatalogLicenseClass : uint8_t { Permissive, Noncommercial, Gated, Unrecognized };
enum class CatalogLanguageMode : uint8_t {
    DetectAndSpecify,
    DetectImplicit,
    SpecifyOnly,
    FixedMonolingual,
    FixedMultilingual,
    Unrecognized
};
enum class CatalogSpeakerSource : uint8_t { Native, External, Unrecognized };
enum class CatalogWordTimestampSource : uint8_t { Native, ForcedAligner, Unrecognized };

// `known` pairs each document word with its value, and `unrecognised` is the pair that stands for
// everything else. A new enumerator needs an entry in the array and a larger array size. The kinds
// are spelled with hyphens, whereas the language modes and timestamp sources use underscores.
struct CatalogModelKindWords {
    static constexpr std::array<json::Variant<CatalogModelKind>, 3> known{
        {{"asr-model", CatalogModelKind::AsrModel},
         {"capability-pack", CatalogModelKind::CapabilityPack},
         {"translation-model", CatalogModelKind::TranslationModel}}};
    static constexpr json::Variant<CatalogModelKind> unrecognised{"unrecognized", CatalogModelKind::Unrecognized};
};
struct CatalogLicenseClassWords {
    static constexpr std::array<json::Variant<CatalogLicenseClass>, 3> known{
        {{"permissive", CatalogLicenseClass::Permissive},
         {"noncommercial", CatalogLicenseClass::Noncommercial},
         {"gated", CatalogLicenseClass::Gated}}};
    static constexpr json::Variant<CatalogLicenseClass> unrecognised{"unrecognized",
                                                                      CatalogLicenseClass::Unrecognized};
};
// Five words for six enumerators, since the fallback is kept outside the array.
struct CatalogLanguageModeWords {
    static constexpr std::array<json::Variant<CatalogLanguageMode>, 5> known{
        {{"detect_and_specify", CatalogLanguageMode::DetectAndSpecify},
         {"detect_implicit", CatalogLanguageMode::DetectImplicit},
         {"specify_only", CatalogLanguageMode::SpecifyOnly},
         {"fixed_monolingual", CatalogLanguageMode::FixedMonolingual},
         {"fixed_multilingual", CatalogLanguageMode::FixedMultilingual}}};
    static constexpr json::Variant<CatalogLanguageMode> unrecognised{"unrecognized",
                                                                      CatalogLanguageMode::Unrecognized};
};
struct CatalogSpeakerSourceWords {
    static constexpr std::array<json::Variant<CatalogSpeakerSource>, 2> known{
        {{"native", CatalogSpeakerSource::Native}, {"external", CatalogSpeakerSource::External}}};
    static constexpr json::Variant<CatalogSpeakerSource> unrecognised{"unrecognized",
                                                                       CatalogSpeakerSource::Unrecognized};
};
struct CatalogWordTimestampSourceWords {
    static constexpr std::array<json::Variant<CatalogWordTimestampSource>, 2> known{
        {{"native", CatalogWordTimestampSource::Native},
         {"forced_aligner", CatalogWordTimestampSource::ForcedAligner}}};
    static constexpr json::Variant<CatalogWordTimestampSource> unrecognised{
        "unrecognized", CatalogWordTimestampSource::Unrecognized};
};

}  // namespace vestral::catalog

// The namespace is closed first because json::Codec can be specialized only from a namespace
// around it. These specializations must also come before CatalogModel, whose record uses the
// enumerations.
template <>
struct vestral::json::Codec<vestral::catalog::CatalogModelKind>
    : vestral::json::OpenVocabularyCodec<vestral::catalog::CatalogModelKind, vestral::catalog::CatalogModelKindWords> {
};
template <>
struct vestral::json::Codec<vestral::catalog::CatalogLicenseClass>
    : vestral::json::OpenVocabularyCodec<vestral::catalog::CatalogLicenseClass,
                                         vestral::catalog::CatalogLicenseClassWords> {};
template <>
struct vestral::json::Codec<vestral::catalog::CatalogLanguageMode>
    : vestral::json::OpenVocabularyCodec<vestral::catalog::CatalogLanguageMode,
                                         vestral::catalog::CatalogLanguageModeWords> {};
template <>
struct vestral::json::Codec<vestral::catalog::CatalogSpeakerSource>
    : vestral::json::OpenVocabularyCodec<vestral::catalog::CatalogSpeakerSource,
                                         vestral::catalog::CatalogSpeakerSourceWords> {};
template <>
struct vestral::json::Codec<vestral::catalog::CatalogWordTimestampSource>
    : vestral::json::OpenVocabularyCodec<vestral::catalog::CatalogWordTimestampSource,
                                         vestral::catalog::CatalogWordTimestampSourceWords> {};

namespace vestral::catalog {

// The overview and highlights are marked as defaulted and so fall back to empty lists; the tagline
// is optional instead, which keeps "no tagline" apart from an empty one.
struct CatalogProse {
    std::optional<std::string> tagline;
    std::vector<std::string> overview;
    std::vector<std::string> highlights;
    bool operator==(const CatalogProse&) const = default;

    static constexpr auto json_record = json::record(
        "CatalogProse", json::lenient, json::field("tagline", &CatalogProse::tagline),
        json::field("overview", &CatalogProse::overview, json::defaulted()),
        json::field("highlights", &CatalogProse::highlights, json::defaulted()));
};

// Has no overview, so a locale can supply only a tagline and highlights.
struct CatalogProseLocale {
    std::optional<std::string> tagline;
    std::vector<std::string> highlights;
    bool operator==(const CatalogProseLocale&) const = default;

    static constexpr auto json_record = json::record(
        "CatalogProseLocale", json::lenient, json::field("tagline", &CatalogProseLocale::tagline),
        json::field("highlights", &CatalogProseLocale::highlights, json::defaulted()));
};

struct CatalogModel {
    std::string id;
    // Defaults to AsrModel both here and in the record, so an entry with no "kind" reads as a
    // speech model, while one with an unknown word reads as Unrecognized and is hidden. The two
    // defaults should stay the same.
    CatalogModelKind kind = CatalogModelKind::AsrModel;
    // When present, its role is checked too: an unrecognized role hides the model even if the kind
    // is known.
    std::optional<backend::CatalogCapability> capability;
    bool experimental = false;
    std::string display_name;
    std::string family;
    std::vector<std::string> aliases;
    std::optional<std::string> pull_alias;
    std::string size;
    std::vector<std::string> languages;
    // The hiding check does not look at this field, nor at speaker_source or
    // word_timestamp_source. A model with an unknown word in one of them stays in the catalog, so
    // code using these fields must expect three cases: absent, known and Unrecognized.
    std::optional<CatalogLanguageMode> language_mode;
    std::optional<std::string> language_default;
    std::vector<std::string> source_langs;
    std::vector<std::string> target_langs;
    std::optional<std::string> vendor;
    std::string license;
    std::string license_url;
    // Starts as Unrecognized and, unlike `kind`, has no default in the record, so a missing
    // license class is never taken for a permissive one.
    CatalogLicenseClass license_class = CatalogLicenseClass::Unrecognized;
    std::string hf_repo;
    std::string hf_revision;
    // Read from the key "public", which is a C++ keyword and cannot name a member. It defaults to
    // false, so an entry that does not mention it counts as not public.
    bool is_public = false;
    std::string min_cli_version;
    // Optional, in contrast to min_cli_version, which is a plain string; test for presence before
    // comparing versions.
    std::optional<std::string> min_core_version;
    // Only text at this stage. Reading does not check that it names an entry of `quants`.
    std::string recommended_quant;
    std::string pull_recommended;
    // Signed, so a weight may also lie below the default of 0.
    int64_t sort_weight = 0;
    bool recommended = false;
    // Kept as the text found in the document; no date is parsed on reading.
    std::optional<std::string> upstream_release_date;
    std::optional<CatalogSpeakerSource> speaker_source;
    std::optional<CatalogWordTimestampSource> word_timestamp_source;
    // Has three states: absent means the catalog says nothing, which differs from a stated false.
    std::optional<bool> emits_punctuation;
    std::optional<CatalogProse> prose;
    // An absent map and an empty one are different values. Being a std::map, it is walked in key
    // order, not in document order.
    std::optional<std::map<std::string, CatalogProseLocale>> prose_locales;
    std::vector<CatalogQuant> quants;
    // Covers every member, display texts included, so two entries that differ only in a highlight
    // are unequal.
    bool operator==(const CatalogModel&) const = default;

    using M = CatalogModel;
    // A new member needs a line here as well, or it keeps its initial value whatever the document
    // says. The fields marked json::defaulted() may be left out; `languages` is not among them,
    // although source_langs and target_langs are. Apart from "public", each key is spelled like
    // its member.
    static constexpr auto json_record = json::record(
        "CatalogModel", json::lenient, json::field("id", &M::id),
        json::field("kind", &M::kind, json::defaulted(CatalogModelKind::AsrModel)),
        json::field("capability", &M::capability), json::field("experimental", &M::experimental, json::defaulted()),
        json::field("display_name", &M::display_name), json::field("family", &M::family),
        json::field("aliases", &M::aliases, json::defaulted()), json::field("pull_alias", &M::pull_alias),
        json::field("size", &M::size), json::field("languages", &M::languages),
        json::field("language_mode", &M::language_mode), json::field("language_default", &M::language_default),
        json::field("source_langs", &M::source_langs, json::defaulted()),
        json::field("target_langs", &M::target_langs, json::defaulted()), json::field("vendor", &M::vendor),
        json::field("license", &M::license), json::field("license_url", &M::license_url),
        json::field("license_class", &M::license_class), json::field("hf_repo", &M::hf_repo),
        json::field("hf_revision", &M::hf_revision), json::field("public", &M::is_public, json::defaulted()),
        json::field("min_cli_version", &M::min_cli_version), json::field("min_core_version", &M::min_core_version),
        json::field("recommended_quant", &M::recommended_quant),
        json::field("pull_recommended", &M::pull_recommended),
        json::field("sort_weight", &M::sort_weight, json::defaulted()),
        json::field("recommended", &M::recommended, json::defaulted()),
        json::field("upstream_release_date", &M::upstream_release_date),
        json::field("speaker_source", &M::speaker_source),
        json::field("word_timestamp_source", &M::word_timestamp_source),
        json::field("emits_punctuation", &M::emits_punctuation), json::field("prose", &M::prose),
        json::field("prose_locales", &M::prose_locales), json::field("quants", &M::quants));
};

}  // namespace vestral::catalog
