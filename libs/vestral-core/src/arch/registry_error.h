#pragma once
// Look-up errors of the builtin registry.
#include <string>
#include <string_view>
#include <variant>

namespace vestral::arch {

struct BuiltinRegistryError {
    struct UnknownArchitecture { std::string architecture; };
    struct UnknownDecodePolicy { std::string policy; };
    struct MissingSpecialToken { std::string policy, token; };
    struct CtcPolicyInSeq2SeqLoop { std::string policy; };
    struct Seq2SeqPolicyInCtcPath { std::string policy; };
    struct CtcPolicyWithoutBlankToken { std::string policy; };
    struct PhraseBiasNotEncodable { std::string policy; };
    struct PhraseBiasTokenizationFailed { std::string policy, message; };

    std::variant<UnknownArchitecture, UnknownDecodePolicy, MissingSpecialToken, CtcPolicyInSeq2SeqLoop,
                 Seq2SeqPolicyInCtcPath, CtcPolicyWithoutBlankToken, PhraseBiasNotEncodable,
                 PhraseBiasTokenizationFailed>
        kind;
};

std::string fmt_builtin_registry_error(const BuiltinRegistryError& error);

// The fixed words of a hot-word refusal, which every family carries on in its own failure text.
inline constexpr std::string_view kPhraseBiasUnencodableWords = "cannot encode phrase-bias entries";
inline constexpr std::string_view kPhraseBiasTokenizationFailedWords = "phrase-bias tokenization failed: ";

// Whether a failure text carries a hot-word refusal: the request's hot words or their weight are
// at fault, not the engine. The families pass the refusal on as text only.
bool names_phrase_bias_refusal(std::string_view text);

}  // namespace vestral::arch
