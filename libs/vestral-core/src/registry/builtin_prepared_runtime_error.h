#pragma once
// Why the registry has no shared prepared runtime for a pack: its architecture is unknown or keeps
// its runtime to itself, the Cohere or Qwen3-ASR build failed (with that build's text), or host
// memory admission refused the build.
#include <string>
#include <string_view>
#include <variant>

namespace vestral::registry {

struct BuiltinPreparedRuntimeError {
    struct UnknownArchitecture { std::string architecture; };
    struct FamilyOwned { std::string architecture; };
    struct CohereBuildFailed { std::string message; };
    struct QwenBuildFailed { std::string message; };
    struct SystemMemoryAdmission { std::string message; };
    std::variant<UnknownArchitecture, FamilyOwned, CohereBuildFailed, QwenBuildFailed, SystemMemoryAdmission> kind;
    std::string to_string() const;
};

// The quote's refusals, in the words of the shared cache rather than the registry.
std::string unknown_prepared_runtime_architecture_text(std::string_view architecture);
std::string family_owned_prepared_runtime_quote_text(std::string_view architecture);

}  // namespace vestral::registry
