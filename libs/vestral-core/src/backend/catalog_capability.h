#pragma once
// What a capability pack of the catalog provides: a feature and the role the pack plays in it.
// A role word this build does not know reads as Unrecognized; the users of the record refuse it.
#include <array>
#include <cstdint>
#include <string>

#include "json/open_vocabulary.h"

namespace vestral::backend {

enum class CapabilityRole : uint8_t { SpeakerEmbedder, SpeakerSegmenter, ForcedAligner, PunctuationRestorer, Unrecognized };

struct CapabilityRoleWords {
    static constexpr std::array<json::Variant<CapabilityRole>, 4> known{
        {{"speaker-embedder", CapabilityRole::SpeakerEmbedder},
         {"speaker-segmenter", CapabilityRole::SpeakerSegmenter},
         {"forced-aligner", CapabilityRole::ForcedAligner},
         {"punctuation-restorer", CapabilityRole::PunctuationRestorer}}};
    static constexpr json::Variant<CapabilityRole> unrecognised{"unrecognized", CapabilityRole::Unrecognized};
};

}  // namespace vestral::backend

template <>
struct vestral::json::Codec<vestral::backend::CapabilityRole>
    : vestral::json::OpenVocabularyCodec<vestral::backend::CapabilityRole, vestral::backend::CapabilityRoleWords> {};

namespace vestral::backend {

struct CatalogCapability {
    std::string feature;
    CapabilityRole role = CapabilityRole::Unrecognized;

    bool operator==(const CatalogCapability&) const = default;

    static constexpr auto json_record = json::record("CatalogCapability", json::lenient,
                                                     json::field("feature", &CatalogCapability::feature),
                                                     json::field("role", &CatalogCapability::role));
};

}  // namespace vestral::backend
