/*
 * Three error types of one shape: a variant of small structs says which failure occurred and holds
 * its details, and to_string words it.
 */
#pragma once
// Errors of registry building and of builtin tokenizer and front-end materialization.
#include <string>
#include <variant>

#include "arch/architecture_descriptor.h"

namespace vestral::registry {

// Alternatives own their strings, so an error can outlive the descriptor whose id it names.
// build_builtin_executor_registry itself produces only DuplicateArchitecture.
struct BuiltinInventoryError {
    struct UnknownExecutorComponent { std::string architecture, component; };
    struct DuplicateArchitecture { std::string architecture; };
    struct ExecutorComponentMismatch { std::string architecture, declared, actual; };
    struct DecoderStateContractFailed { std::string architecture, message; };
    struct DecoderStateTopologyMismatch {
        std::string architecture;
        arch::DecoderStateTopology declared, actual;
    };
    // A default-made error holds the first alternative with empty strings, so set kind explicitly.
    std::variant<UnknownExecutorComponent, DuplicateArchitecture, ExecutorComponentMismatch, DecoderStateContractFailed,
                 DecoderStateTopologyMismatch>
        kind;

    std::string to_string() const;
};

struct BuiltinTokenizerError {
    struct UnknownArchitecture { std::string architecture; };
    struct UnknownTokenizer { std::string tokenizer; };
    struct MaterializationFailed { std::string tokenizer, builder_error; };
    std::variant<UnknownArchitecture, UnknownTokenizer, MaterializationFailed> kind;

    std::string to_string() const;
};

// UnknownArchitecture here is a different type from the one in BuiltinTokenizerError, despite
// equal fields; the two cannot be exchanged.
struct BuiltinFrontendError {
    struct UnknownArchitecture { std::string architecture; };
    struct UnknownFrontend { std::string frontend; };
    struct Unsupported { std::string frontend, message; };
    struct Failed { std::string frontend, message; };
    std::variant<UnknownArchitecture, UnknownFrontend, Unsupported, Failed> kind;

    std::string to_string() const;
};

}  // namespace vestral::registry
