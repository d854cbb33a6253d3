#pragma once
// The six auxiliary (non-recognition) architectures, and the identity that names any model the
// registry can hold.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "arch/architecture_descriptor.h"
#include "registry/forced_aligner.h"
#include "registry/speaker_embedder.h"
#include "registry/speaker_segmenter.h"

namespace vestral::ggml_runtime {
struct GgufMetadata;
class GgufTensorIndex;
}  // namespace vestral::ggml_runtime

namespace vestral::registry {

enum class AuxiliaryModelKind : uint8_t { Diarization, Punctuation, ForcedAlignment };
std::string_view auxiliary_model_kind_name(AuxiliaryModelKind kind);

// How candidate activation owns a runtime of the kind.
enum class OwnershipClass : uint8_t { AdmittedHostOrPinnedActor, AdmittedPinnedActor, InvocationTransient };
std::string_view ownership_class_name(OwnershipClass ownership);

using ExecutionLanes = std::array<uint8_t, 9>;  // default permission, then one byte per lane

// None when the pack passes, else the failure text.
using AuxiliaryPackCheck = std::optional<std::string> (*)(const ggml_runtime::GgufMetadata& metadata,
                                                          const ggml_runtime::GgufTensorIndex& index);

struct AuxiliaryArchitectureDescriptor {
    std::string_view model_architecture;
    std::string_view short_name;
    AuxiliaryPackCheck pack_contract_check;  // empty: the family's check is not part of this build
    arch::QuantizationFloor quantization_floor;
    AuxiliaryModelKind kind;
    OwnershipClass ownership_class;
    ExecutionLanes execution_lanes;
    SpeakerEmbedderFactory embedder_factory = nullptr;    // set for the embedders this build runs
    SpeakerSegmenterFactory segmenter_factory = nullptr;  // and for its segmenters
    ForcedAlignerFactory aligner_factory = nullptr;       // and for its forced aligners
};

// The table with the pack checks and tensor-role classifiers of the families bound in.
std::span<const AuxiliaryArchitectureDescriptor> auxiliary_inventory();
// Defined at the composition root (families/): puts the families' entry points into the table.
void bind_auxiliary_families(std::span<AuxiliaryArchitectureDescriptor> inventory);

// Each answers none for an id that is not auxiliary; the floor's none is floor kind 3.
std::optional<ExecutionLanes> auxiliary_execution_lanes(std::string_view architecture);
std::optional<OwnershipClass> auxiliary_ownership_class(std::string_view architecture);
arch::QuantizationFloor auxiliary_quantization_floor(std::string_view architecture);

struct AuxiliaryPackOutcome {
    AuxiliaryModelKind kind;
    std::optional<std::string> error;  // none: the pack passed its kind's check
};

// None when "general.architecture" is not a string naming an auxiliary architecture.
std::optional<AuxiliaryPackOutcome> check_auxiliary_pack(const ggml_runtime::GgufMetadata& metadata,
                                                         const ggml_runtime::GgufTensorIndex& index);

struct ModelIdentity {
    struct Asr {
        std::string model_family, model_architecture;
        bool operator==(const Asr&) const = default;
    };
    struct Aux {
        AuxiliaryModelKind kind;
        std::string model_architecture;
        bool operator==(const Aux&) const = default;
    };
    std::variant<Asr, Aux> kind;

    bool operator==(const ModelIdentity&) const = default;
    // `Aux { kind: Punctuation, model_architecture: "firered-punc" }`
    std::string debug() const;
};

}  // namespace vestral::registry
