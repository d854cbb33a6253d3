/*
 * Checks the tensors of a pack index against a family's list of shape rules and words the failure.
 * check_tensor_shape_contract looks up the entries in list order, applies each rule with
 * tensor_shape_rule_passes and returns the first failure as data. tensor_contract_failure_text
 * turns that into a sentence, with wording_of choosing the family name and phrasing for the given
 * user. The check itself does not know which family it serves.
 */
#include "registry/tensor_shape_contract.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/overloaded.h"

namespace vestral::registry {
namespace {

bool contains(const std::vector<std::uint64_t>& dims, std::uint64_t v) { return std::find(dims.begin(), dims.end(), v) != dims.end(); }

// Drops axes of size 1 and keeps the order of the rest: [1, 1024, 1, 80] becomes [1024, 80].
std::vector<std::uint64_t> without_ones(const std::vector<std::uint64_t>& dims) {
    std::vector<std::uint64_t> out;
    for (auto d : dims) {
        if (d != 1) out.push_back(d);
    }
    return out;
}

}  // namespace

bool tensor_shape_rule_passes(const TensorShapeRule& rule, const std::vector<std::uint64_t>& dims) {
    return std::visit(
        Overloaded{
            [&](const ExactDims& r) {
                if (dims == r.dims) return true;
                // Unit axes are ignored on both sides, so [80, 1] meets a rule of [80], but [80,
                // 1024] does not meet [1024, 80]. A tensor with nothing but unit axes needs the
                // exact match above, since its stripped form is empty: [1, 1] does not pass for
                // [1].
                const auto a = without_ones(dims);
                return !a.empty() && a == without_ones(r.dims);
            },
            [&](const VectorLen& r) { return dims.size() == 1 && dims[0] == r.n; },
            [&](const NonEmptyVector&) { return dims.size() == 1 && dims[0] != 0; },
            [&](const Rank2WithDim& r) { return dims.size() == 2 && (dims[0] == r.d || dims[1] == r.d); },
            [&](const Rank2EitherDims& r) {
                return dims.size() == 2 && ((dims[0] == r.a && dims[1] == r.b) || (dims[0] == r.b && dims[1] == r.a));
            },
            [&](const Rank2OrRank3WithDims& r) {
                // Position does not matter and a third axis may have any size: with 80 and 1024,
                // both [80, 1024] and [1024, 3, 80] pass.
                return (dims.size() == 2 || dims.size() == 3) && contains(dims, r.a) && contains(dims, r.b);
            },
            [&](const RankAtLeastWithDimAt& r) {
                // The axis is tested against the real rank before indexing, because min_rank may
                // be too small to cover it: with min_rank 1 and axis 2, a tensor of shape [8]
                // fails here instead of being read past its end.
                return dims.size() >= r.min_rank && r.axis < dims.size() && dims[r.axis] == r.dim;
            },
        },
        rule);
}

std::string tensor_shape_rule_debug(const TensorShapeRule& rule) {
    return std::visit(
        Overloaded{
            [](const ExactDims& r) { return fmt::format("ExactDims([{}])", fmt::join(r.dims, ", ")); },
            [](const VectorLen& r) { return fmt::format("VectorLen({})", r.n); },
            [](const NonEmptyVector&) { return std::string("NonEmptyVector"); },
            [](const Rank2WithDim& r) { return fmt::format("Rank2WithDim({})", r.d); },
            [](const Rank2EitherDims& r) { return fmt::format("Rank2EitherDims({}, {})", r.a, r.b); },
            [](const Rank2OrRank3WithDims& r) { return fmt::format("Rank2OrRank3WithDims({}, {})", r.a, r.b); },
            [](const RankAtLeastWithDimAt& r) {
                // Doubled braces are fmt's escape for one literal brace.
                return fmt::format("RankAtLeastWithDimAt {{ min_rank: {}, axis: {}, dim: {} }}", r.min_rank, r.axis, r.dim);
            },
        },
        rule);
}

// A tensor listed twice appears once in the set; the set's std::less<> comparator lets callers
// look up a string_view without building a string.
ContractNames contract_tensor_names(const std::vector<TensorShapeContract>& contract) {
    ContractNames names;
    for (const TensorShapeContract& entry : contract) names.insert(entry.tensor);
    return names;
}

std::optional<TensorShapeFailure> check_tensor_shape_contract(const ggml_runtime::GgufTensorIndex& index,
                                                              const std::vector<TensorShapeContract>& contract) {
    for (const auto& entry : contract) {
        const auto* t = ggml_runtime::find_gguf_tensor_entry(index, entry.tensor);
        if (!t) return MissingContractTensor{entry.tensor};
        if (!tensor_shape_rule_passes(entry.rule, t->dims)) {
            // The failure holds its own strings, with the dims already formatted, so it stays
            // usable after the index and the contract are gone.
            return TensorShapeMismatch{entry.tensor, ggml_runtime::format_dims(t->dims), entry.requirement};
        }
    }
    return std::nullopt;
}

namespace {

// Four ways of wording the two failures, each with the family's name in front.
enum class Wording : std::uint8_t { RuntimeContract, Gguf, Pack, PackInvalidShape, Tail };

struct UserWording {
    std::string_view family;
    Wording wording;
};

UserWording wording_of(TensorContractUser user) {
    using U = TensorContractUser;
    // With no default case, compilers that warn about unhandled enumerators can point at a user
    // added without a wording. The return after the switch serves values outside the enum.
    switch (user) {
        case U::FireRedAed: return {"firered-aed", Wording::RuntimeContract};
        case U::GraniteSpeech: return {"granite-speech", Wording::Pack};
        case U::Qwen3Asr: return {"qwen3-asr", Wording::Gguf};
        case U::SenseVoice: return {"sensevoice", Wording::RuntimeContract};
        case U::FunAsrNano: return {"funasr-nano", Wording::RuntimeContract};
        case U::MimoAsr: return {"mimo-asr", Wording::PackInvalidShape};
        case U::ParakeetTdt: return {"parakeet-tdt", Wording::RuntimeContract};
        // Tail texts do not print a family, so the name stays empty.
        case U::QwenDecoderTail: return {"", Wording::Tail};
        case U::CohereTranscribe: return {"cohere-transcribe", Wording::Gguf};
        case U::FireRedLlm: return {"firered-llm", Wording::Gguf};
        case U::MossTranscribeDiarize: return {"moss-transcribe-diarize", Wording::Gguf};
        case U::ParakeetCtc: return {"parakeet-ctc", Wording::RuntimeContract};
    }
    return {"", Wording::Tail};
}

}  // namespace

std::string tensor_contract_missing_text(TensorContractUser user, std::string_view tensor) {
    const auto [family, wording] = wording_of(user);
    switch (wording) {
        case Wording::RuntimeContract: return fmt::format("{} runtime tensor contract is missing required tensor '{}'", family, tensor);
        case Wording::Gguf: return fmt::format("{} missing required GGUF tensor '{}'", family, tensor);
        case Wording::Pack:
        // Pack and PackInvalidShape share this sentence and differ in the mismatch text: 'has
        // shape' against 'has invalid shape'.
        case Wording::PackInvalidShape: return fmt::format("{} pack is missing required tensor '{}'", family, tensor);
        case Wording::Tail: return fmt::format("required tail tensor '{}' is missing", tensor);
    }
    return {};
}

std::string tensor_contract_mismatch_text(TensorContractUser user, const TensorShapeMismatch& m) {
    const auto [family, wording] = wording_of(user);
    switch (wording) {
        case Wording::RuntimeContract: return fmt::format("{} runtime tensor '{}' has shape {}: {}", family, m.tensor, m.actual, m.requirement);
        case Wording::Gguf: return fmt::format("{} GGUF tensor '{}' has invalid shape {}: {}", family, m.tensor, m.actual, m.requirement);
        case Wording::Pack: return fmt::format("{} tensor '{}' has shape {}: {}", family, m.tensor, m.actual, m.requirement);
        case Wording::PackInvalidShape: return fmt::format("{} tensor '{}' has invalid shape {}: {}", family, m.tensor, m.actual, m.requirement);
        case Wording::Tail: return fmt::format("tail tensor '{}' has invalid shape {}: {}", m.tensor, m.actual, m.requirement);
    }
    return {};
}

std::string tensor_contract_failure_text(TensorContractUser user, const TensorShapeFailure& failure) {
    if (const auto* missing = std::get_if<MissingContractTensor>(&failure)) return tensor_contract_missing_text(user, missing->tensor);
    // The variant has two alternatives, so what is not missing is a mismatch; with a third one
    // std::get would throw for it.
    return tensor_contract_mismatch_text(user, std::get<TensorShapeMismatch>(failure));
}

}  // namespace vestral::registry
