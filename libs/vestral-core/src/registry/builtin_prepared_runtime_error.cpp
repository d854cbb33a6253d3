/*
 * Turns the reasons for a missing shared runtime into text. The two free functions word a refusal
 * from the architecture id alone, and the error's own text reuses the first of them.
 */
#include "registry/builtin_prepared_runtime_error.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vestral::registry {

std::string unknown_prepared_runtime_architecture_text(std::string_view architecture) {
    return fmt::format("unknown builtin prepared runtime architecture '{}'", architecture);
}

std::string family_owned_prepared_runtime_quote_text(std::string_view architecture) {
    return fmt::format("architecture '{}' owns its prepared runtime and cannot enter the shared composer cache", architecture);
}

// Each alternative needs its own lambda, or the visit does not compile. Build and admission
// failures keep the inner message after a prefix.
std::string BuiltinPreparedRuntimeError::to_string() const {
    return std::visit(
        Overloaded{[](const UnknownArchitecture& e) { return unknown_prepared_runtime_architecture_text(e.architecture); },
                   [](const FamilyOwned& e) {
                       // Ends in "registry" where the quote's text ends in "cache", so the two
                       // cannot share one function.
                       return fmt::format("architecture '{}' owns its prepared runtime and cannot enter the shared composer registry", e.architecture);
                   },
                   [](const CohereBuildFailed& e) { return fmt::format("builtin cohere prepared runtime build failed: {}", e.message); },
                   [](const QwenBuildFailed& e) { return fmt::format("builtin qwen prepared runtime build failed: {}", e.message); },
                   [](const SystemMemoryAdmission& e) { return fmt::format("builtin prepared runtime system-memory admission failed: {}", e.message); }},
        kind);
}

}  // namespace vestral::registry
