/*
 * Renders the model layer's error values as text. A to_string with a variant behind it hands
 * `kind` and one lambda per alternative to display, which visits the variant and returns the text
 * for the alternative it holds. Names such as Shape or Overflow are looked up in the class that
 * owns the to_string, so the same name in two errors means two distinct types. Failures from
 * deeper layers are already strings and are placed after the local context. No state is kept, so a
 * text depends on the error value alone.
 */
#include "registry/model_errors.h"

#include <fmt/format.h>

namespace vestral::registry {

namespace {

// Dispatches a variant to the overloaded lambdas of one display.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// std::visit needs a match for each alternative and one common return type. An alternative added
// to a `kind` without its lambda therefore fails to compile here, and lambdas with a fixed text
// must wrap it in std::string, because a bare literal would return a pointer and differ from its
// neighbours.
template <class Variant, class... F>
std::string display(const Variant& v, F... f) {
    // The braces build the overload set as an aggregate from copies of the lambdas. It lives until
    // the visit returns, and the result is an owned string, so nothing refers back to it.
    return std::visit(Overloaded<F...>{f...}, v);
}

// Uses the path's narrow string form, because these texts are std::string; where native paths are
// wide this is a conversion. It adds no quotes, so the messages that want them put them around the
// placeholder.
std::string shown(const std::filesystem::path& path) { return path.string(); }

}  // namespace

std::string PackEnvelopeError::to_string() const {
    return display(
        kind,
        [](const UnknownArchitecture& e) {
            // The architecture is quoted as it was given, so an empty or misspelled name is still
            // visible in the message.
            return fmt::format("unknown ASR architecture '{}' cannot produce an VSTR envelope", e.architecture);
        },
        [](const FamilyKeyOverride& e) { return fmt::format("family metadata must not override envelope-owned key '{}'", e.key); },
        [](const InheritedKeyConflict& e) {
            // The arguments follow the text: key first, then the value the envelope wants, then
            // the one found. All three are strings, so swapping two would still compile and would
            // report the conflict backwards.
            return fmt::format("inherited GGUF metadata key '{}' conflicts with the VSTR envelope: expected {}, got {}", e.key,
                               e.expected, e.actual);
        });
}

std::string PackWriteError::to_string() const {
    // The envelope alternative is itself an error with its own variant, so its to_string runs a
    // second visit and its text passes through without a prefix.
    return display(
        kind, [](const PackEnvelopeError& e) { return e.to_string(); },
        [](const OutputExists& e) { return "VSTR output path already exists: " + shown(e.output); },
        [](const StagingPath& e) { return fmt::format("could not construct VSTR staging path for '{}'", shown(e.output)); },
        [](const GgufWriter& e) { return "GGUF writer failed: " + e.error; },
        [](const Verifier& e) { return "written VSTR pack failed its production verifier: " + e.error; },
        [](const RouteMismatch& e) {
            // Both routes are already strings here. Expected is the route of the sealed envelope
            // and actual is the one read back by verification.
            return fmt::format("verified VSTR route does not match its sealed envelope: expected {}, got {}", e.expected, e.actual);
        },
        [](const Expose& e) { return fmt::format("could not expose verified VSTR pack '{}': {}", shown(e.pack), e.io_error); },
        [](const Persist& e) { return fmt::format("could not durably persist VSTR pack '{}': {}", shown(e.pack), e.io_error); });
}

std::string GgufContainerError::to_string() const {
    return display(
        kind,
        [](const BadMagic& e) {
            // fmt prints uint8_t as a number, not as a character, so unprintable bytes stay
            // readable: a file starting with the letters GGML gives [71, 71, 77, 76].
            return fmt::format("not a GGUF container: bad magic bytes [{}, {}, {}, {}]", e.bytes[0], e.bytes[1], e.bytes[2],
                               e.bytes[3]);
        },
        [](const UnsupportedVersion& e) {
            // The supported versions are written into the text, so a reader that learns another
            // version needs this sentence changed too.
            return fmt::format("unsupported GGUF version {}; this reader understands versions 2 and 3", e.version);
        },
        [](const InconsistentHeader& e) { return "GGUF header is internally inconsistent: " + e.detail; },
        [](const TruncatedWindow& e) {
            // This case can be retried with more bytes, unlike a bad header. With parsed 12 and
            // declared 40 it says "parsed 12 of 40 tensor entries", which shows how far the window
            // reached.
            return fmt::format("the byte window ends inside the GGUF header: parsed {} of {} tensor entries; widen the range and retry",
                               e.parsed, e.declared);
        });
}

std::string PackageContractError::to_string() const {
    // The four cases share the shape of a path plus a cause and differ in the stage that refused
    // the pack, so the wording before the path is what tells them apart.
    return display(
        kind,
        [](const InvalidSourcePath& e) { return fmt::format("runtime source path '{}' is invalid: {}", shown(e.path), e.reason); },
        [](const InProcessContract& e) {
            return fmt::format("in-process package contract failed for '{}': {}", shown(e.path), e.error);
        },
        [](const SandboxedPreflight& e) {
            return fmt::format("sandboxed runtime preflight failed for '{}': {}", shown(e.path), e.error);
        },
        [](const PackContract& e) { return fmt::format("runtime pack contract failed for '{}': {}", shown(e.path), e.error); });
}

std::string DolphinEncoderError::to_string() const {
    return display(
        kind, [](const Shape& e) { return "dolphin encoder shape error: " + e.detail; },
        [](const MissingWeight& e) { return fmt::format("dolphin encoder missing weight tensor '{}'", e.tensor); },
        [](const WeightSize& e) {
            // Counts are values, not bytes. Found 100 and expected 128 gives "has 100 values,
            // expected 128".
            return fmt::format("dolphin encoder weight '{}' has {} values, expected {}", e.tensor, e.found, e.expected);
        },
        [](const Backend& e) { return fmt::format("dolphin encoder GGML backend failed at {}: {}", e.stage, e.graph_error); });
}

std::string FireRedAedEncoderError::to_string() const {
    // NoInput and Overflow carry no data, so their lambdas leave the parameter unnamed and return
    // a fixed text.
    return display(
        kind, [](const Weights& e) { return "firered-aed encoder weights: " + e.error; },
        [](const NoInput&) { return std::string("firered-aed encoder requires at least one input frame"); },
        [](const GraphConstruction& e) {
            // The stage says which step of building the graph failed. Execution failures have no
            // stage and carry one detail string instead.
            return fmt::format("firered-aed encoder graph construction failed at '{}': {}", e.stage, e.graph_error);
        },
        [](const GraphExecution& e) { return "firered-aed encoder graph execution failed: " + e.detail; },
        [](const Overflow&) { return std::string("firered-aed encoder shape overflowed"); });
}

std::string MimoInputLocalError::to_string() const {
    // Shares several alternative names with MimoAudioTokenizerError, so the "input-local" prefix
    // is what tells a reader which of the two graphs failed.
    return display(
        kind,
        [](const GraphConstruction& e) {
            return fmt::format("mimo-asr input-local graph construction failed at '{}': {}", e.stage, e.graph_error);
        },
        [](const GraphExecution& e) { return "mimo-asr input-local graph execution failed: " + e.detail; },
        [](const ZeroCopyBinding& e) {
            return fmt::format("mimo-asr input-local weight '{}' could not be bound zero-copy from the runtime pack", e.weight);
        },
        [](const TensorRead& e) { return fmt::format("mimo-asr input-local could not read tensor '{}': {}", e.tensor, e.read_error); },
        [](const RvqGrouping& e) {
            // Shows both operands of the failed division: 10 codes with a group_size of 4 leave 2
            // over, and the text names 10 and 4.
            return fmt::format("mimo-asr input-local RVQ code count {} is not a multiple of group_size {}", e.code_count,
                               e.group_size);
        },
        [](const EmbeddingTables& e) {
            // Table count comes first and channel count second. Both are uint64_t, so the compiler
            // would not notice an exchange.
            return fmt::format("mimo-asr speech-embedding table count {} does not match RVQ channel count {}", e.table_count,
                               e.channel_count);
        },
        [](const Overflow&) { return std::string("mimo-asr input-local shape overflowed"); });
}

std::string MimoAudioTokenizerError::to_string() const {
    return display(
        kind,
        [](const GraphConstruction& e) {
            return fmt::format("mimo-asr audiotok encoder graph construction failed at '{}': {}", e.stage, e.graph_error);
        },
        [](const GraphExecution& e) { return "mimo-asr audiotok encoder graph execution failed: " + e.detail; },
        [](const ZeroCopyBinding& e) {
            // Names the weight as 2-D, a detail the input-local counterpart of this message leaves
            // out.
            return fmt::format("mimo-asr audiotok encoder 2-D weight '{}' could not be bound zero-copy from the runtime pack",
                               e.weight);
        },
        [](const TensorRead& e) {
            return fmt::format("mimo-asr audiotok encoder could not read tensor '{}': {}", e.tensor, e.read_error);
        },
        [](const InputFeatures& e) { return "mimo-asr audiotok encoder input mel features are invalid: " + e.detail; },
        [](const Overflow&) { return std::string("mimo-asr audiotok encoder shape overflowed"); });
}

std::string SenseVoiceEncoderError::to_string() const {
    return display(
        kind,
        [](const GraphBuild& e) { return fmt::format("sensevoice encoder graph build failed at '{}': {}", e.stage, e.graph_error); },
        [](const GraphExecution& e) { return "sensevoice encoder graph execution failed: " + e.detail; },
        [](const Shape& e) { return "sensevoice encoder shape error: " + e.detail; });
}

std::string StreamVadError::to_string() const {
    // Only `kind` is rendered. The runtime_poisoned flag does not show in the text, so code
    // deciding whether to reuse a runtime must ask poisons_runtime and not parse the message.
    return display(
        kind, [](const ModelUnavailable& e) { return "firered Stream-VAD model is unavailable: " + e.error; },
        [](const AudioFormat& e) {
            // The error carries rates but no channel count, so "mono" is fixed text. Required
            // 16000 and given 8000 reads "requires 16000 Hz mono audio, got 8000 Hz".
            return fmt::format("firered Stream-VAD requires {} Hz mono audio, got {} Hz", e.required_hz, e.given_hz);
        },
        [](const Canceled&) { return std::string("firered Stream-VAD was canceled"); },
        [](const DeviceGraph& e) { return "firered Stream-VAD device graph failed: " + e.detail; },
        [](const ExecutionPolicy& e) { return "firered Stream-VAD execution policy failed: " + e.detail; },
        [](const RealtimeRuntime& e) { return "firered Stream-VAD realtime runtime failed: " + e.detail; });
}

std::string ParakeetTdtTensorContractError::to_string() const {
    return display(
        kind,
        [](const MissingTensor& e) {
            return fmt::format("parakeet-tdt runtime tensor contract is missing required tensor '{}'", e.name);
        },
        [](const Shape& e) { return fmt::format("parakeet-tdt runtime tensor '{}' has shape {}: {}", e.name, e.shape, e.reason); });
}

std::string FireRedLlmTensorError::to_string() const {
    // Overflow carries a detail string here, unlike the empty Overflow of the encoder errors, so
    // the text can say which computation did not fit.
    return display(
        kind, [](const MissingTensor& e) { return fmt::format("firered-llm missing required GGUF tensor '{}'", e.name); },
        [](const Shape& e) { return fmt::format("firered-llm GGUF tensor '{}' has invalid shape {}: {}", e.name, e.shape, e.reason); },
        [](const Overflow& e) { return "firered-llm runtime tensor geometry overflowed: " + e.detail; });
}

std::string GraniteDecoderStateError::to_string() const {
    return display(
        kind, [](const NoPlannedState&) { return std::string("granite-speech request carries no planned persistent decoder state"); },
        [](const Axis& e) { return "granite-speech decoder state axis is invalid: " + e.error; },
        [](const EmptySpan&) { return std::string("granite-speech logical KV span must be positive"); },
        [](const SpanTooShort& e) {
            // The resident span must be at least the logical one: resident 512 with logical 600 is
            // reported here, while equal spans satisfy the rule the text states.
            return fmt::format("granite-speech resident KV span {} does not cover logical span {}", e.resident_span,
                               e.logical_span);
        },
        [](const MeasuredMismatch& e) {
            // Reports a disagreement between two counts of the same thing, the runtime's first and
            // the planner's second.
            return fmt::format("granite-speech runtime measured {} KV positions, but the planner proved {}", e.measured, e.proved);
        },
        [](const Overflow&) { return std::string("granite-speech prompt-plus-generation position arithmetic overflowed"); },
        [](const OverCap& e) {
            // The upper bound of the same resident span: 4096 positions under a cap of 2048 gives
            // "span 4096 exceeds decoder hard cap 2048".
            return fmt::format("granite-speech resident KV span {} exceeds decoder hard cap {}", e.resident_span, e.hard_cap);
        });
}

std::string ServeBatchScopeError::to_string() const {
    // There is a single way to fail, so no variant is visited. The text lists all that a batch
    // must share and does not say which of them differed.
    return fmt::format("request at index {} does not share the batch execution scope, broker, backend, and placement", index);
}

std::string_view candidate_failure_class_name(CandidateFailureClass failure) {
    // The entries stand in the order of the enumerators, since the value is used as the index:
    // DeviceLost is 2 and selects the third name. Insert or reorder in both places together.
    static constexpr std::string_view names[] = {"CapacityUnavailable", "DeviceUnavailable", "DeviceLost",
                                                 "PlacementViolation"};
    // There is no bounds check, so the argument must be one of the four enumerators. The view
    // points at a literal and stays valid for the whole program.
    return names[static_cast<size_t>(failure)];
}

}  // namespace vestral::registry
