/*
 * Carries failures as plain values that own their data, so they can be returned, stored and
 * printed later. Apart from ServeBatchScopeError, each error struct has a variant `kind` whose
 * alternatives are small nested structs with the facts of one case. Callers can branch on the
 * alternative or ask to_string for the text. A new alternative needs its struct, its place in the
 * variant and a lambda in the matching to_string.
 */
#pragma once
// Error texts of the model layer: pack writing and its envelope, the GGUF container header,
// package contracts, the families' graph, weight and runtime failures, the serve-batch scope and
// the candidate failure classes. Inner errors travel as their own display text.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace vestral::registry {

// Raised about metadata keys and the architecture, before any question of files. It is also an
// alternative of PackWriteError, so it must be declared ahead of it.
struct PackEnvelopeError {
    struct UnknownArchitecture { std::string architecture; };
    struct FamilyKeyOverride { std::string key; };
    struct InheritedKeyConflict { std::string key, expected, actual; };
    // A default-built variant holds its first alternative, here UnknownArchitecture with an empty
    // name. Name the intended alternative when building an error, in this struct and in the
    // others.
    std::variant<UnknownArchitecture, FamilyKeyOverride, InheritedKeyConflict> kind;
    std::string to_string() const;
};

// The alternatives span the whole write, from envelope and staging path through writing and
// verifying to exposing and persisting the pack.
struct PackWriteError {
    struct OutputExists { std::filesystem::path output; };
    struct StagingPath { std::filesystem::path output; };
    struct GgufWriter { std::string error; };
    struct Verifier { std::string error; };
    struct RouteMismatch { std::string expected, actual; };
    // Expose and Persist have the same fields but stay separate types, so a caller can tell a pack
    // that could not be made visible from one that could not be made durable.
    struct Expose { std::filesystem::path pack; std::string io_error; };
    struct Persist { std::filesystem::path pack; std::string io_error; };
    // Holds the envelope error as a typed value and not as text, so its own `kind` can still be
    // examined.
    std::variant<PackEnvelopeError, OutputExists, StagingPath, GgufWriter, Verifier, RouteMismatch, Expose, Persist> kind;
    std::string to_string() const;
};

struct GgufContainerError {
    struct BadMagic { std::array<uint8_t, 4> bytes; };
    struct UnsupportedVersion { uint32_t version; };
    struct InconsistentHeader { std::string detail; };
    // Both are counts of tensor entries, not bytes: parsed is how many were read before the window
    // ended, declared is the header's total.
    struct TruncatedWindow { uint64_t parsed, declared; };
    std::variant<BadMagic, UnsupportedVersion, InconsistentHeader, TruncatedWindow> kind;
    std::string to_string() const;
};

// Holds the path in each alternative, so the text can name the pack whichever stage refused it.
struct PackageContractError {
    struct InvalidSourcePath { std::filesystem::path path; std::string reason; };
    struct InProcessContract { std::filesystem::path path; std::string error; };
    struct SandboxedPreflight { std::filesystem::path path; std::string error; };
    struct PackContract { std::filesystem::path path; std::string error; };
    std::variant<InvalidSourcePath, InProcessContract, SandboxedPreflight, PackContract> kind;
    std::string to_string() const;
};

struct DolphinEncoderError {
    struct Shape { std::string detail; };
    struct MissingWeight { std::string tensor; };
    // Found comes before expected, and positional initialization must follow that order, because
    // both are uint64_t.
    struct WeightSize { std::string tensor; uint64_t found, expected; };
    struct Backend { std::string stage, graph_error; };
    std::variant<Shape, MissingWeight, WeightSize, Backend> kind;
    std::string to_string() const;
};

// NoInput and Overflow are empty structs: the type alone is the message, and there is nothing to
// fill in.
struct FireRedAedEncoderError {
    struct Weights { std::string error; };
    struct NoInput {};
    struct GraphConstruction { std::string stage, graph_error; };
    struct GraphExecution { std::string detail; };
    struct Overflow {};
    std::variant<Weights, NoInput, GraphConstruction, GraphExecution, Overflow> kind;
    std::string to_string() const;
};

struct MimoInputLocalError {
    struct GraphConstruction { std::string stage, graph_error; };
    struct GraphExecution { std::string detail; };
    struct ZeroCopyBinding { std::string weight; };
    struct TensorRead { std::string tensor, read_error; };
    // Reports a code_count that group_size does not divide evenly, such as 10 codes in groups of
    // 4.
    struct RvqGrouping { uint64_t code_count, group_size; };
    struct EmbeddingTables { uint64_t table_count, channel_count; };
    struct Overflow {};
    std::variant<GraphConstruction, GraphExecution, ZeroCopyBinding, TensorRead, RvqGrouping, EmbeddingTables, Overflow> kind;
    std::string to_string() const;
};

// Its nested types are unrelated to those of the same name in MimoInputLocalError; one cannot be
// assigned to the other's `kind`.
struct MimoAudioTokenizerError {
    struct GraphConstruction { std::string stage, graph_error; };
    struct GraphExecution { std::string detail; };
    struct ZeroCopyBinding { std::string weight; };
    struct TensorRead { std::string tensor, read_error; };
    struct InputFeatures { std::string detail; };
    struct Overflow {};
    std::variant<GraphConstruction, GraphExecution, ZeroCopyBinding, TensorRead, InputFeatures, Overflow> kind;
    std::string to_string() const;
};

// Has no Overflow alternative, so a size problem in this encoder has to be described through the
// detail of Shape.
struct SenseVoiceEncoderError {
    struct GraphBuild { std::string stage, graph_error; };
    struct GraphExecution { std::string detail; };
    struct Shape { std::string detail; };
    std::variant<GraphBuild, GraphExecution, Shape> kind;
    std::string to_string() const;
};

struct StreamVadError {
    struct ModelUnavailable { std::string error; };
    struct AudioFormat { uint32_t required_hz, given_hz; };
    struct Canceled {};
    struct DeviceGraph { std::string detail; };
    struct ExecutionPolicy { std::string detail; };
    struct RealtimeRuntime { std::string detail; };
    // Canceled sits among the failures, so a caller that treats a cancellation differently must
    // test for that alternative.
    std::variant<ModelUnavailable, AudioFormat, Canceled, DeviceGraph, ExecutionPolicy, RealtimeRuntime> kind;
    bool runtime_poisoned = false;  // the graph behind a DeviceGraph failure can never compute again
    std::string to_string() const;
};

// A runtime whose step poisoned its graph (a lost device among them) is retired, not lent again.
inline bool poisons_runtime(const StreamVadError& error) { return error.runtime_poisoned; }

struct ParakeetTdtTensorContractError {
    struct MissingTensor { std::string name; };
    // The shape is text, not a list of dimensions, so it is meant for display and cannot be
    // compared numerically.
    struct Shape { std::string name, shape, reason; };
    std::variant<MissingTensor, Shape> kind;
    std::string to_string() const;
};

struct FireRedLlmTensorError {
    struct MissingTensor { std::string name; };
    struct Shape { std::string name, shape, reason; };
    struct Overflow { std::string detail; };
    std::variant<MissingTensor, Shape, Overflow> kind;
    std::string to_string() const;
};

// Separates the ways a KV span can be wrong: empty, shorter than the logical span, different from
// the planned count, or above the hard cap. Each numeric case keeps both numbers for the text.
struct GraniteDecoderStateError {
    struct NoPlannedState {};
    struct Axis { std::string error; };
    struct EmptySpan {};
    struct SpanTooShort { uint64_t resident_span, logical_span; };
    struct MeasuredMismatch { uint64_t measured, proved; };
    struct Overflow {};
    struct OverCap { uint64_t resident_span, hard_cap; };
    std::variant<NoPlannedState, Axis, EmptySpan, SpanTooShort, MeasuredMismatch, Overflow, OverCap> kind;
    std::string to_string() const;
};

struct ServeBatchScopeError {
    uint64_t index;  // of the first request that does not share the batch's scope
    std::string to_string() const;
};

// The enumerators take the values 0 to 3 and index the name table of candidate_failure_class_name,
// so their order is part of that contract.
enum class CandidateFailureClass : uint8_t { CapacityUnavailable, DeviceUnavailable, DeviceLost, PlacementViolation };
std::string_view candidate_failure_class_name(CandidateFailureClass failure);

}  // namespace vestral::registry
