#pragma once
// Look-up errors of the builtin registry.
#include <string>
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
    // `refused`: the request's phrases or weights are at fault, not the tokenizer.
    struct PhraseBiasTokenizationFailed { std::string policy, message; bool refused = false; };

    std::variant<UnknownArchitecture, UnknownDecodePolicy, MissingSpecialToken, CtcPolicyInSeq2SeqLoop,
                 Seq2SeqPolicyInCtcPath, CtcPolicyWithoutBlankToken, PhraseBiasNotEncodable,
                 PhraseBiasTokenizationFailed>
        kind;
};

std::string fmt_builtin_registry_error(const BuiltinRegistryError& error);

// Whether the request is at fault, not the engine: hot words the tokenizer cannot encode, or a
// weight the boosts refuse.
bool refuses_request(const BuiltinRegistryError& error);

}  // namespace vestral::arch
