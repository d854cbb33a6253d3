#pragma once
// The activation object of a catalog backend entry: how far the backend is qualified and the
// evidence digests that state rests on. Reading checks shape only; the catalog's loader checks
// the values.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/open_vocabulary.h"
#include "json/record.h"

namespace vestral::backend {

enum class BackendActivationState : uint8_t { PublishedInert, Qualified, Activated, Revoked, Unrecognized };

// A state word this build does not know reads as Unrecognized; the catalog hides such a pack.
struct BackendActivationStateWords {
    static constexpr std::array<json::Variant<BackendActivationState>, 4> known{
        {{"published-inert", BackendActivationState::PublishedInert},
         {"qualified", BackendActivationState::Qualified},
         {"activated", BackendActivationState::Activated},
         {"revoked", BackendActivationState::Revoked}}};
    static constexpr json::Variant<BackendActivationState> unrecognised{"unknown",
                                                                        BackendActivationState::Unrecognized};
};

}  // namespace vestral::backend

template <>
struct vestral::json::Codec<vestral::backend::BackendActivationState>
    : vestral::json::OpenVocabularyCodec<vestral::backend::BackendActivationState,
                                         vestral::backend::BackendActivationStateWords> {};

namespace vestral::backend {

// The state's word in messages: its JSON string, "unknown" for a state this build does not know.
constexpr std::string_view activation_state_word(BackendActivationState state) {
    return json::Codec<BackendActivationState>::name_of(state);
}

struct CatalogBackendActivation {
    BackendActivationState state = BackendActivationState::PublishedInert;
    std::optional<std::string> qualification_source_catalog_sha256;
    std::optional<std::string> hardware_evidence_sha256;
    std::optional<std::string> qualified_device_target;
    std::optional<std::string> qualified_driver_version;
    std::optional<std::string> correctness_matrix_sha256;
    std::optional<std::string> correctness_receipts_sha256;

    using A = CatalogBackendActivation;
    static constexpr auto json_record = json::record(
        "CatalogBackendActivation", json::lenient,
        json::field("state", &A::state, json::defaulted(BackendActivationState::PublishedInert)),
        json::field("qualification_source_catalog_sha256", &A::qualification_source_catalog_sha256, json::defaulted()),
        json::field("hardware_evidence_sha256", &A::hardware_evidence_sha256, json::defaulted()),
        json::field("qualified_device_target", &A::qualified_device_target, json::defaulted()),
        json::field("qualified_driver_version", &A::qualified_driver_version, json::defaulted()),
        json::field("correctness_matrix_sha256", &A::correctness_matrix_sha256, json::defaulted()),
        json::field("correctness_receipts_sha256", &A::correctness_receipts_sha256, json::defaulted()));
};

}  // namespace vestral::backend
