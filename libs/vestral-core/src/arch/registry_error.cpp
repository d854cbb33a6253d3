/*
 * Turns a registry look-up failure into message text and decides whether the request itself is to
 * blame. Both functions work from the error's variant alone: the text comes from a visitor with
 * one overload per alternative, the verdict from a test for the two phrase-bias alternatives.
 * Neither keeps state.
 */
#include "arch/registry_error.h"

#include <fmt/format.h>

namespace vestral::arch {

namespace {

// std::visit needs a match for every alternative, so a new error kind without an overload here
// stops the build.
struct Display {
    using E = BuiltinRegistryError;
    std::string operator()(const E::UnknownArchitecture& e) const {
        return fmt::format("unknown builtin model architecture '{}'", e.architecture);
    }
    std::string operator()(const E::UnknownDecodePolicy& e) const {
        return fmt::format("unknown builtin decode policy '{}'", e.policy);
    }
    std::string operator()(const E::MissingSpecialToken& e) const {
        return fmt::format("builtin decode policy '{}' requires special token '{}', but it was not available",
                           e.policy, e.token);
    }
    std::string operator()(const E::CtcPolicyInSeq2SeqLoop& e) const {
        return fmt::format(
            "builtin decode policy '{}' is CTC (CtcGreedyV0) and cannot run through the seq2seq decode loop",
            e.policy);
    }
    std::string operator()(const E::Seq2SeqPolicyInCtcPath& e) const {
        return fmt::format("builtin decode policy '{}' is seq2seq and cannot run through the CTC decode path",
                           e.policy);
    }
    std::string operator()(const E::CtcPolicyWithoutBlankToken& e) const {
        return fmt::format("builtin CTC decode policy '{}' is missing ctc_blank_token_id", e.policy);
    }
    std::string operator()(const E::PhraseBiasNotEncodable& e) const {
        return fmt::format("builtin decode policy '{}' cannot encode phrase-bias entries", e.policy);
    }
    std::string operator()(const E::PhraseBiasTokenizationFailed& e) const {
        return fmt::format("builtin decode policy '{}' phrase-bias tokenization failed: {}", e.policy, e.message);
    }
};

}  // namespace

std::string fmt_builtin_registry_error(const BuiltinRegistryError& error) { return std::visit(Display{}, error.kind); }

bool refuses_request(const BuiltinRegistryError& error) {
    // A tokenization failure can be either side's doing, so the flag stored in the error decides,
    // not the type alone.
    if (const auto* failed = std::get_if<BuiltinRegistryError::PhraseBiasTokenizationFailed>(&error.kind)) return failed->refused;
    // Every remaining kind yields false, so a new alternative counts as an engine failure until it
    // is named here.
    return std::holds_alternative<BuiltinRegistryError::PhraseBiasNotEncodable>(error.kind);
}

}  // namespace vestral::arch
