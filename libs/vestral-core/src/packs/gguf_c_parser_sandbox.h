#pragma once
// Parsing a runtime pack's GGUF header, metadata and tensor table with the bounded C parser,
// in process or in a sandbox child: the same executable started with
// `__vestral-gguf-c-parser-probe <path>`, watched with a time-out and output caps, whose JSON
// record the parent verifies against its own view of the file before trusting it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "packs/gguf_metadata.h"
#include "packs/gguf_tensor_index.h"
#include "packs/runtime_source.h"
#include "packs/strong_file_identity.h"

namespace vestral::ggml_runtime {

inline constexpr std::string_view kGgufProbeArgument = "__vestral-gguf-c-parser-probe";
// Set in the environment of every sandbox child.
inline constexpr char kSandboxChildVariable[] = "VESTRAL_GGUF_C_PARSER_SANDBOX_CHILD";
inline constexpr std::uint64_t kSandboxStdoutCap = 134'217'728;
inline constexpr std::uint64_t kSandboxStderrCap = 1'048'576;
// The heap a child's record may take once decoded: four times what the bounded parse may
// allocate. An honest record, of a pack that parse accepts, takes at most about half of it.
inline constexpr std::uint64_t kSandboxRecordHeapCap = 4 * kRuntimePackParseLimits.max_total_bytes;
// How much of each text a failure envelope carries, and of a failed child's error output, goes
// into the error: an honest one names the pack twice and stays well within it.
inline constexpr std::size_t kSandboxEnvelopeTextCap = 16'384;

enum class GgufCParserSandboxMode : std::uint8_t { Off, Auto, On };

struct GgufCParserSandboxError {
    enum class Kind : std::uint8_t {
        OpenSource, ReadMetadata, ReadTensorIndex, SerializeOutput, LocateExecutable, Spawn, Wait, TimedOut, ReadPipe,
        ChildFailed, CapacityExhausted, DecodeOutput, FileGenerationChanged, RebuildTensorIndex
    };
    Kind kind;
    std::string message;
    // The allocation failure of the metadata or index read (the child reports it as capacity).
    bool allocation_failure = false;
    const std::string& to_string() const { return message; }
};

struct GgufCParserProbeOutput {
    StrongFileIdentity source_identity;
    std::string metadata_prefix_content_id;
    GgufMetadata metadata;
    GgufTensorIndexSnapshot tensor_index;

    static constexpr auto json_record = json::record(
        "GgufCParserProbeOutput", json::lenient, json::field("source_identity", &GgufCParserProbeOutput::source_identity),
        json::field("metadata_prefix_content_id", &GgufCParserProbeOutput::metadata_prefix_content_id),
        json::field("metadata", &GgufCParserProbeOutput::metadata),
        json::field("tensor_index", &GgufCParserProbeOutput::tensor_index));
};

struct GgufCParserCapacityFailure {
    std::string kind;
    std::string operation;
    std::string detail;

    static constexpr auto json_record = json::record(
        "GgufCParserCapacityFailure", json::lenient, json::field("kind", &GgufCParserCapacityFailure::kind),
        json::field("operation", &GgufCParserCapacityFailure::operation),
        json::field("detail", &GgufCParserCapacityFailure::detail));
};

struct GgufCParserFailureEnvelope {
    GgufCParserCapacityFailure vestral_error;

    static constexpr auto json_record = json::record(
        "GgufCParserFailureEnvelope", json::lenient, json::field("vestral_error", &GgufCParserFailureEnvelope::vestral_error));
};

using GgufProbeResult = std::pair<GgufMetadata, GgufTensorIndex>;

GgufCParserSandboxMode read_gguf_c_parser_sandbox_mode();
std::chrono::milliseconds read_gguf_c_parser_sandbox_timeout();
// Whether `Auto` sandboxes for this executable: not under a "deps" folder, stem "vestral" or "vestral-…".
bool auto_mode_uses_sandbox(const std::filesystem::path& executable);

std::expected<GgufProbeResult, GgufCParserSandboxError> probe_gguf_runtime_source(const RuntimeSource& source);
std::expected<GgufProbeResult, GgufCParserSandboxError> parse_gguf_runtime_source_bounded(const RuntimeSource& source);
// The child body: the JSON record to print (a probe output or a capacity envelope).
std::expected<std::string, GgufCParserSandboxError> run_gguf_c_parser_probe_child(const std::filesystem::path& path);
std::expected<GgufCParserProbeOutput, GgufCParserSandboxError> decode_gguf_c_parser_wire_output(std::string_view bytes);

// The process entry's first step: when argv[1] is the probe argument, runs the child protocol
// (record on standard output, errors on standard error) and returns the exit code; otherwise none.
std::optional<int> run_gguf_parser_probe_child(int argc, char** argv);

}  // namespace vestral::ggml_runtime
