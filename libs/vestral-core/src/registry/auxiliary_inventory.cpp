/*
 * Answers questions about auxiliary models from one table keyed by architecture id. The constant
 * rows are copied once into a mutable array, the families bind their entry points into that copy,
 * and later reads see the bound result. Each lookup by id goes through find_auxiliary, so an
 * unknown id takes the same path everywhere and comes out as none, false or an error, depending on
 * the caller. The open functions report a missing factory as an error, while a factory's own
 * result is handed back unchanged.
 */
#include "registry/auxiliary_inventory.h"

#include <array>

#include "arch/debug_form.h"
#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "speaker_packs/diarizen_pack_check.h"
#include "speaker_packs/speaker_embedder_quote.h"

namespace vestral::registry {

namespace {

using Kind = AuxiliaryModelKind;
using Owner = OwnershipClass;

// Builds a floor of kind 2, which carries a reason in place of a tier. The table passes string
// literals for both views, so the text they point to lasts for the whole process.
constexpr arch::QuantizationFloor no_tier(std::string_view architecture, std::string_view reason) {
    return {2, architecture, nullptr, reason};
}

constexpr std::string_view kSegmentationReason = "speaker segmentation has no audio-encoder quantization tier";

// Rows leave out the three factories, which therefore start as null until binding fills them in. A
// row's id is repeated inside its quantization floor, so renaming an architecture means changing
// both. In the lane bytes the first is the default permission and the other eight are one per
// lane.
constexpr AuxiliaryArchitectureDescriptor kAuxiliary[] = {
    {"redimnet2", "redimnet2", speaker_packs::check_redimnet_pack_contract, {1, "redimnet2", nullptr, {}}, Kind::Diarization, Owner::AdmittedPinnedActor,
     {1, 0, 1, 1, 0, 1, 0, 0, 1}},
    {"wespeaker-resnet", "wespeaker", speaker_packs::check_wespeaker_pack_contract, {1, "wespeaker-resnet", nullptr, {}}, Kind::Diarization, Owner::AdmittedPinnedActor,
     {1, 0, 1, 1, 0, 1, 0, 0, 1}},
    {"pyannote-segmentation", "pyannote-segmentation", speaker_packs::check_pyannote_pack_contract, no_tier("pyannote-segmentation", kSegmentationReason),
     Kind::Diarization, Owner::AdmittedHostOrPinnedActor, {1, 0, 1, 2, 0, 2, 0, 0, 1}},
    {"diarizen-wavlm-conformer-segmentation", "diarizen-segmentation", speaker_packs::check_diarizen_pack_contract,
     no_tier("diarizen-wavlm-conformer-segmentation", kSegmentationReason), Kind::Diarization, Owner::AdmittedPinnedActor,
     {1, 0, 1, 1, 1, 1, 0, 0, 0}},
    // Its pack check is bound with the FireRed punctuation contract.
    {"firered-punc", "firered-punc", nullptr, no_tier("firered-punc", "punctuation restoration has no acoustic encoder"),
     Kind::Punctuation, Owner::AdmittedPinnedActor, {1, 0, 1, 1, 1, 1, 0, 0, 0}},
    // Its pack check and role classifier are bound with the Qwen family.
    {"qwen3-forced-aligner", "qwen3-forced-aligner", nullptr, {0, "qwen3-forced-aligner", nullptr, {}}, Kind::ForcedAlignment,
     Owner::InvocationTransient, {1, 0, 1, 2, 0, 2, 0, 0, 1}},
};

// Matches the whole id, case included, by a linear scan; short names are not considered, so
// "wespeaker" finds nothing while "wespeaker-resnet" does. The returned pointer refers to the
// static bound table and stays valid after the call.
const AuxiliaryArchitectureDescriptor* find_auxiliary(std::string_view architecture) {
    for (const auto& d : auxiliary_inventory()) {
        if (d.model_architecture == architecture) return &d;
    }
    return nullptr;
}

}  // namespace

// The enumerator's value is the index, so the names must stay in enum order: Punctuation is 1 and
// gives the second entry. A new enumerator needs its name here, or the read runs past the array.
std::string_view auxiliary_model_kind_name(AuxiliaryModelKind kind) {
    static constexpr std::string_view names[] = {"Diarization", "Punctuation", "ForcedAlignment"};
    return names[static_cast<size_t>(kind)];
}

// Indexed by enumerator value as well; InvocationTransient is 2 and gives "invocation-transient".
std::string_view ownership_class_name(OwnershipClass ownership) {
    static constexpr std::string_view names[] = {"admitted-host-or-pinned-actor", "admitted-pinned-actor",
                                                 "invocation-transient"};
    return names[static_cast<size_t>(ownership)];
}

std::span<const AuxiliaryArchitectureDescriptor> auxiliary_inventory() {
    // The static initializer runs once, even when several threads arrive together. Binding must
    // not call back into this function or any lookup built on it, because re-entering a static's
    // initialization is undefined.
    static const auto bound = [] {
        // The constant table cannot be modified, and binding takes a mutable span, so it works on
        // this copy.
        auto inventory = std::to_array(kAuxiliary);
        bind_auxiliary_families(inventory);
        return inventory;
    }();
    return bound;
}

std::optional<ExecutionLanes> auxiliary_execution_lanes(std::string_view architecture) {
    const auto* d = find_auxiliary(architecture);
    if (!d) return std::nullopt;
    return d->execution_lanes;
}

std::optional<OwnershipClass> auxiliary_ownership_class(std::string_view architecture) {
    const auto* d = find_auxiliary(architecture);
    if (!d) return std::nullopt;
    return d->ownership_class;
}

// An unknown id gets a default-constructed floor instead of an empty optional, so callers tell the
// two apart by the floor's kind.
arch::QuantizationFloor auxiliary_quantization_floor(std::string_view architecture) {
    const auto* d = find_auxiliary(architecture);
    return d ? d->quantization_floor : arch::QuantizationFloor{};
}

// Two layers of result: the outer none means the pack is not auxiliary at all, while an outcome
// without an error means it passed. Callers must test the outer one first.
std::optional<AuxiliaryPackOutcome> check_auxiliary_pack(const ggml_runtime::GgufMetadata& metadata,
                                                         const ggml_runtime::GgufTensorIndex& index) {
    const auto* architecture = ggml_runtime::metadata_string_value(metadata, "general.architecture");
    const auto* d = architecture ? find_auxiliary(*architecture) : nullptr;
    if (!d) return std::nullopt;
    // An unbound check counts as a failure, not a pass, so a firered-punc pack without its
    // family's check yields a Punctuation outcome with an error text. This test must also precede
    // the call below, which would otherwise go through a null pointer.
    if (!d->pack_contract_check) {
        return AuxiliaryPackOutcome{d->kind, "the '" + std::string(d->model_architecture) + "' pack check is not part of this build"};
    }
    return AuxiliaryPackOutcome{d->kind, d->pack_contract_check(metadata, index)};
}

std::expected<std::shared_ptr<SpeakerEmbedder>, speaker_packs::SpeakerEmbeddingError> open_speaker_embedder(
    std::string_view architecture, const ggml_runtime::RuntimeSource& pack) {
    const auto* d = find_auxiliary(architecture);
    // An unknown id and a known one without a factory give the same error; the descriptor test
    // comes first because the second reads through it.
    if (!d || !d->embedder_factory) {
        return std::unexpected(speaker_packs::SpeakerEmbeddingError{speaker_packs::SpeakerEmbeddingError::Kind::ModelUnavailable,
                                                                    "no speaker-embedder runtime for '" + std::string(architecture) + "'"});
    }
    return d->embedder_factory(pack);
}

// Uses the same condition as open_speaker_embedder, without needing a pack. True means a factory
// exists, not that opening a given pack will succeed.
bool runs_speaker_embedder(std::string_view architecture) {
    const auto* d = find_auxiliary(architecture);
    return d && d->embedder_factory;
}

std::expected<std::shared_ptr<SpeakerSegmenter>, SpeakerSegmenterError> open_speaker_segmenter(std::string_view architecture,
                                                                                              const ggml_runtime::RuntimeSource& pack) {
    const auto* d = find_auxiliary(architecture);
    if (!d || !d->segmenter_factory) {
        return std::unexpected(
            SpeakerSegmenterError{SpeakerSegmenterError::Kind::ModelUnavailable, "no speaker-segmenter runtime for '" + std::string(architecture) + "'"});
    }
    return d->segmenter_factory(pack);
}

bool runs_speaker_segmenter(std::string_view architecture) {
    const auto* d = find_auxiliary(architecture);
    return d && d->segmenter_factory;
}

std::expected<std::shared_ptr<ForcedAligner>, std::string> open_forced_aligner(std::string_view architecture,
                                                                               const ggml_runtime::RuntimeSource& pack) {
    const auto* d = find_auxiliary(architecture);
    // The aligner's error is plain text, so there is no kind to tell a missing runtime from a
    // failure inside the factory.
    if (!d || !d->aligner_factory) return std::unexpected("no forced-aligner runtime for '" + std::string(architecture) + "'");
    return d->aligner_factory(pack);
}

bool runs_forced_aligner(std::string_view architecture) {
    const auto* d = find_auxiliary(architecture);
    return d && d->aligner_factory;
}

std::string ModelIdentity::debug() const {
    if (const auto* asr = std::get_if<Asr>(&kind)) {
        return arch::debug_struct("Asr", {{"model_family", arch::debug_quoted(asr->model_family)},
                                          {"model_architecture", arch::debug_quoted(asr->model_architecture)}});
    }
    // The variant has two alternatives, so once Asr is ruled out this get finds Aux.
    const auto& aux = std::get<Aux>(kind);
    return arch::debug_struct("Aux", {{"kind", std::string(auxiliary_model_kind_name(aux.kind))},
                                      {"model_architecture", arch::debug_quoted(aux.model_architecture)}});
}

}  // namespace vestral::registry
