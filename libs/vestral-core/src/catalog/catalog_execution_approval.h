/*
 * Describes the approval matrix as plain records and ties them to JSON. One macro gives each
 * enumeration a table of words and a codec built on it, a json::Codec specialization then attaches
 * that codec to the enumeration, and the two records at the end list their fields by key, with the
 * set holding the cells. The order of these parts matters: the specializations have to be seen
 * before the records whose fields depend on them.
 */
#pragma once
// The catalog's execution approval matrix: for one core release, the exact configurations in
// which a model pack may run, cell by cell. Every enumeration reads a word this build does not
// know as Unrecognized; the approval check refuses such a cell.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/open_vocabulary.h"
#include "json/record.h"

namespace vestral::catalog {

// Each enumeration here ends with Unrecognized, which is not one of the known words. The provider
// therefore has six values but passes 5 as its word count below.
enum class ApprovalProvider : uint8_t { Cpu, Metal, Cuda, Hip, Vulkan, Unrecognized };
enum class ApprovalPlacement : uint8_t { CpuOnly, FullDevice, Hybrid, Unrecognized };
enum class ApprovalOutputPlan : uint8_t { FullLogits, CompleteScores, NativeFirstMaxToken, Unrecognized };
enum class ApprovalReuseMode : uint8_t { FreshGraph, ReusableGraph, Unrecognized };
enum class ApprovalCaptureMode : uint8_t { Disabled, Enabled, Unsupported, Unrecognized };
enum class ApprovalSchedulerMode : uint8_t { Disabled, Enabled, Unrecognized };
enum class ApprovalActivationMode : uint8_t { Auto, Explicit, Unrecognized };
enum class ApprovalDecision : uint8_t { Activatable, Revoked, QualificationOnly, Unrecognized };

// The words of each enumeration, in value order.
template <class E>
struct ApprovalWords;

// E is the enumeration and N the number of known words. The pairs arrive as variadic arguments
// because the preprocessor does not group by braces: {"cpu", ApprovalProvider::Cpu} is split at
// its comma into two arguments, and __VA_ARGS__ joins them again. N must equal the number of
// pairs; a smaller one does not compile. E##Codec pastes the names, so ApprovalProvider yields
// ApprovalProviderCodec.
#define VESTRAL_APPROVAL_WORDS(E, N, ...)                                                \
    template <>                                                                          \
    struct ApprovalWords<E> {                                                            \
        static constexpr std::array<json::Variant<E>, N> known{{__VA_ARGS__}};           \
        static constexpr json::Variant<E> unrecognised{"unrecognized", E::Unrecognized}; \
    };                                                                                   \
    using E##Codec = json::OpenVocabularyCodec<E, ApprovalWords<E>>;

// A new provider needs three edits that agree: the enumerator, its pair here and the count. The
// words are what the document spells, so changing one changes which catalogs are understood.
VESTRAL_APPROVAL_WORDS(ApprovalProvider, 5, {"cpu", ApprovalProvider::Cpu}, {"metal", ApprovalProvider::Metal},
                       {"cuda", ApprovalProvider::Cuda}, {"hip", ApprovalProvider::Hip},
                       {"vulkan", ApprovalProvider::Vulkan})
VESTRAL_APPROVAL_WORDS(ApprovalPlacement, 3, {"cpu_only", ApprovalPlacement::CpuOnly},
                       {"full_device", ApprovalPlacement::FullDevice}, {"hybrid", ApprovalPlacement::Hybrid})
VESTRAL_APPROVAL_WORDS(ApprovalOutputPlan, 3, {"full_logits", ApprovalOutputPlan::FullLogits},
                       {"complete_scores", ApprovalOutputPlan::CompleteScores},
                       {"native_first_max_token", ApprovalOutputPlan::NativeFirstMaxToken})
VESTRAL_APPROVAL_WORDS(ApprovalReuseMode, 2, {"fresh_graph", ApprovalReuseMode::FreshGraph},
                       {"reusable_graph", ApprovalReuseMode::ReusableGraph})
VESTRAL_APPROVAL_WORDS(ApprovalCaptureMode, 3, {"disabled", ApprovalCaptureMode::Disabled},
                       {"enabled", ApprovalCaptureMode::Enabled}, {"unsupported", ApprovalCaptureMode::Unsupported})
VESTRAL_APPROVAL_WORDS(ApprovalSchedulerMode, 2, {"disabled", ApprovalSchedulerMode::Disabled},
                       {"enabled", ApprovalSchedulerMode::Enabled})
VESTRAL_APPROVAL_WORDS(ApprovalActivationMode, 2, {"auto", ApprovalActivationMode::Auto},
                       {"explicit", ApprovalActivationMode::Explicit})
VESTRAL_APPROVAL_WORDS(ApprovalDecision, 3, {"activatable", ApprovalDecision::Activatable},
                       {"revoked", ApprovalDecision::Revoked},
                       {"qualification_only", ApprovalDecision::QualificationOnly})

#undef VESTRAL_APPROVAL_WORDS

}  // namespace vestral::catalog

// These specializations stand outside vestral::catalog because a template may be specialized only
// from a namespace that encloses it, and json::Codec lives in vestral::json. The bodies are empty
// since the codec made by the macro is inherited whole.
template <>
struct vestral::json::Codec<vestral::catalog::ApprovalProvider> : vestral::catalog::ApprovalProviderCodec {};
template <>
struct vestral::json::Codec<vestral::catalog::ApprovalPlacement> : vestral::catalog::ApprovalPlacementCodec {};
template <>
struct vestral::json::Codec<vestral::catalog::ApprovalOutputPlan> : vestral::catalog::ApprovalOutputPlanCodec {};
template <>
struct vestral::json::Codec<vestral::catalog::ApprovalReuseMode> : vestral::catalog::ApprovalReuseModeCodec {};
template <>
struct vestral::json::Codec<vestral::catalog::ApprovalCaptureMode> : vestral::catalog::ApprovalCaptureModeCodec {};
template <>
struct vestral::json::Codec<vestral::catalog::ApprovalSchedulerMode> : vestral::catalog::ApprovalSchedulerModeCodec {};
template <>
struct vestral::json::Codec<vestral::catalog::ApprovalActivationMode>
    : vestral::catalog::ApprovalActivationModeCodec {};
template <>
struct vestral::json::Codec<vestral::catalog::ApprovalDecision> : vestral::catalog::ApprovalDecisionCodec {};

namespace vestral::catalog {

// The enumeration fields start as Unrecognized rather than as a real value, so a cell built in
// code with a field forgotten looks like one the approval check refuses, not like an approved
// configuration.
struct CatalogExecutionApprovalCell {
    std::string pack_content_sha256;
    std::string family;
    std::string model_id;
    std::string quant;
    std::string topology;
    ApprovalProvider provider = ApprovalProvider::Unrecognized;
    std::string device_target;
    // An absent value stays distinct from an empty string, in comparisons too.
    std::optional<std::string> approved_target_set_sha256;
    ApprovalPlacement placement = ApprovalPlacement::Unrecognized;
    ApprovalOutputPlan output_plan = ApprovalOutputPlan::Unrecognized;
    ApprovalReuseMode reuse_mode = ApprovalReuseMode::Unrecognized;
    ApprovalCaptureMode capture_mode = ApprovalCaptureMode::Unrecognized;
    ApprovalSchedulerMode scheduler_mode = ApprovalSchedulerMode::Unrecognized;
    uint64_t evidence_revision = 0;
    // A list, since one cell may allow several modes. Each word is decoded on its own: "auto" next
    // to an unknown word gives Auto and Unrecognized, so code that searches for one mode must
    // still look at the others.
    std::vector<ApprovalActivationMode> activation_modes;
    std::string plugin_sha256;
    ApprovalDecision decision = ApprovalDecision::Unrecognized;
    std::optional<std::string> tombstone_sha256;
    // Compares every member, and the modes in order: two cells listing the same modes in a
    // different order are unequal.
    bool operator==(const CatalogExecutionApprovalCell&) const = default;

    using C = CatalogExecutionApprovalCell;
    // Connects each JSON key with a member and has to follow the members, because a static
    // member's initializer can name only what is declared above it. A member left out here would
    // take part in operator== but never be filled from the document. No field carries
    // json::defaulted(), unlike several in CatalogModel.
    static constexpr auto json_record = json::record(
        "CatalogExecutionApprovalCell", json::lenient, json::field("pack_content_sha256", &C::pack_content_sha256),
        json::field("family", &C::family), json::field("model_id", &C::model_id), json::field("quant", &C::quant),
        json::field("topology", &C::topology), json::field("provider", &C::provider),
        json::field("device_target", &C::device_target),
        json::field("approved_target_set_sha256", &C::approved_target_set_sha256),
        json::field("placement", &C::placement), json::field("output_plan", &C::output_plan),
        json::field("reuse_mode", &C::reuse_mode), json::field("capture_mode", &C::capture_mode),
        json::field("scheduler_mode", &C::scheduler_mode), json::field("evidence_revision", &C::evidence_revision),
        json::field("activation_modes", &C::activation_modes), json::field("plugin_sha256", &C::plugin_sha256),
        json::field("decision", &C::decision), json::field("tombstone_sha256", &C::tombstone_sha256));
};

// Ties a list of cells to one release. Its schema_version belongs to the approval set itself and
// starts at 0 until read.
struct CatalogExecutionApprovalSet {
    uint32_t schema_version = 0;
    std::string release_subject;
    std::string core_commit;
    std::string binary_sha256;
    std::string matrix_sha256;
    uint64_t capability_epoch = 0;
    // Equality of two sets depends on the order of the cells as well as on their content.
    std::vector<CatalogExecutionApprovalCell> cells;
    bool operator==(const CatalogExecutionApprovalSet&) const = default;

    using S = CatalogExecutionApprovalSet;
    static constexpr auto json_record =
        json::record("CatalogExecutionApprovalSet", json::lenient, json::field("schema_version", &S::schema_version),
                     json::field("release_subject", &S::release_subject), json::field("core_commit", &S::core_commit),
                     json::field("binary_sha256", &S::binary_sha256), json::field("matrix_sha256", &S::matrix_sha256),
                     json::field("capability_epoch", &S::capability_epoch), json::field("cells", &S::cells));
};

}  // namespace vestral::catalog
