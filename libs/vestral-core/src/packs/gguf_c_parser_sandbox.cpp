/*
 * Parses a GGUF pack's metadata and tensor index, in this process or in a child running the same
 * program. probe_gguf_runtime_source chooses; for a child, run_sandbox starts the program with the
 * probe argument, and there run_gguf_parser_probe_child parses the file and writes one JSON record
 * to its standard output. The parent decodes that record and verify_probe_output compares it with
 * its own view of the file before handing it on. Both routes share
 * parse_gguf_runtime_source_bounded, so the same limits hold. An environment variable marks the
 * child and keeps it from starting another.
 */
#include "packs/gguf_c_parser_sandbox.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/env.h"
#include "common/child_watch.h"
#include "common/io_error.h"
#include "common/piped_spawn.h"
#include "common/running_program.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/unique_fd.h"
#include "common/utf8_lossy.h"
#include "ggml-ext.h"
#include "runtime_vocabulary/stage_failure.h"
#include "json/reader.h"

namespace vestral::ggml_runtime {
namespace {

using SandboxKind = GgufCParserSandboxError::Kind;
// Used as the stage of noted failures in both processes and as the operation in the child's
// capacity envelope.
constexpr std::string_view kPreflightStage = "gguf-base-preflight-parse";
constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

// `allocation` marks a lack of memory as opposed to a bad pack: the child reads it to decide
// whether to send an envelope or to fail.
std::unexpected<GgufCParserSandboxError> fail(SandboxKind kind, std::string message, bool allocation = false) {
    return std::unexpected(GgufCParserSandboxError{kind, std::move(message), allocation});
}

std::unexpected<GgufCParserSandboxError> read_metadata_error(const std::string& path, const std::string& inner, bool allocation) {
    return fail(SandboxKind::ReadMetadata, fmt::format("could not read gguf metadata from '{}' in sandbox child: {}", path, inner), allocation);
}

// On Linux a wait status of 0x0100 reads "exit code: 1" and one of 9 reads "signal: 9"; a status
// that is neither an exit nor a signal is shown raw in hex.
std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit code: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
    return fmt::format("exit code: {:#x}", static_cast<unsigned>(status));
}

std::optional<std::string> child_environment_entry(const char* name) {
    if (auto v = env_var(name)) return std::string(name) + "=" + *v;
    return std::nullopt;
}

// Takes the child's record apart in a fixed order: first that child and parent saw the same file,
// then that the contents hold up. The file's identity is compared with the one this source was
// opened with and with the one it has now.
std::expected<GgufProbeResult, GgufCParserSandboxError> verify_probe_output(const RuntimeSource& source,
                                                                          GgufCParserProbeOutput output) {
    const std::string path = source.path_text();
    const auto generation_changed = [&] {
        return fail(SandboxKind::FileGenerationChanged, fmt::format("sandboxed gguf C parser observed a different file generation for '{}'", path));
    };
    if (output.source_identity != source.identity()) return generation_changed();
    const auto now = source.file_identity();
    if (!now || *now != output.source_identity) return generation_changed();
    // Ties the record to the bytes themselves: the prefix before the tensor data is identified
    // again here and must match the child's id. The offset is the child's own figure, so a prefix
    // that cannot be identified counts as a changed file too.
    const auto prefix = prefix_content_id(source, output.tensor_index.data_section_offset_bytes);
    if (!prefix || *prefix != output.metadata_prefix_content_id) return generation_changed();
    // The child may be compromised: its metadata and index are checked again against this process's own view of the file.
    if (auto refused = check_untrusted_gguf_metadata(path, output.metadata, kRuntimePackParseLimits)) {
        return read_metadata_error(path, refused->message, false);
    }
    // Rebuilt against the length of this process's bytes, not a length reported by the child.
    auto index = gguf_tensor_index_from_untrusted_snapshot(path, source.bytes().size(), output.metadata,
                                                           kRuntimePackParseLimits.max_tensors, std::move(output.tensor_index));
    if (!index) return fail(SandboxKind::RebuildTensorIndex, "could not rebuild sandboxed gguf tensor index: " + index.error().message);
    return GgufProbeResult{std::move(output.metadata), std::move(*index)};
}

std::expected<GgufProbeResult, GgufCParserSandboxError> run_sandbox(const RuntimeSource& source,
                                                                   const std::filesystem::path& executable) {
    const std::string exe_text = utf8_lossy(executable.native());
    const std::string path = source.path_text();
    const auto timeout = read_gguf_c_parser_sandbox_timeout();

    // The environment is built from nothing rather than inherited, so the parent's other
    // variables, the sandbox settings among them, do not reach the child.
    std::vector<std::string> env{std::string(kSandboxChildVariable) + "=1"};
    // The child loads the same native libraries as this process.
    if (auto lib = child_environment_entry("LD_LIBRARY_PATH")) env.push_back(*lib);
    // These pointers lead into the strings of `env`, so that vector must be complete before the
    // loop and stay untouched until the spawn. The null entry ends the list for exec.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // exec wants mutable char pointers, hence the local strings, which must outlive the spawn. The
    // file is named by its native path bytes, since path_text is the form meant for messages.
    std::string arg0 = executable.native();
    std::string arg1(kGgufProbeArgument);
    std::string arg2 = source.path().native();
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

    // Only this thread enforces the child's time limit: the child must not run on without it. The
    // running image answers the probe even after an update replaced the file at its path.
    auto child = spawn_piped(kRunningImage, argv, envp.data(), ChildGroup::Own, ParentLink::Ends);
    if (!child) {
        return fail(SandboxKind::Spawn, fmt::format("could not spawn sandboxed gguf C parser helper '{}': {}", exe_text,
                                                    IoError::from_errno(child.error()).to_string()));
    }
    WatchedChild run = watch_child(std::move(*child), ChildGroup::Own, {timeout, kSandboxStdoutCap, kSandboxStderrCap});
    // The failures are tested from the outside in: waiting, time limit, pipes, then exit status. A
    // child that ran out of time or wrote too much is thus reported as such, not by whatever
    // status it ended with.
    if (run.wait_errno) {
        return fail(SandboxKind::Wait, fmt::format("could not wait for sandboxed gguf C parser helper '{}': {}", exe_text,
                                                   IoError::from_errno(*run.wait_errno).to_string()));
    }
    if (run.timed_out) {
        return fail(SandboxKind::TimedOut, fmt::format("sandboxed gguf C parser helper timed out for '{}' after {}ms", path, timeout.count()));
    }
    for (auto [output, which, cap] : {std::tuple{&run.out, "stdout", kSandboxStdoutCap}, {&run.err, "stderr", kSandboxStderrCap}}) {
        if (!output->read_errno && !output->over_cap) continue;
        // Past the `continue` at least one cause is set, so read_errno may be dereferenced when
        // the cap was not exceeded.
        const std::string why = output->over_cap ? fmt::format("sandbox child output exceeded {} bytes", cap)
                                                 : IoError::from_errno(*output->read_errno).to_string();
        return fail(SandboxKind::ReadPipe, fmt::format("could not read sandboxed gguf C parser {}: {}", which, why));
    }
    // WEXITSTATUS has a meaning only after WIFEXITED, so the order of the two tests matters.
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
        // The error output may be as long as its cap; like an envelope's texts, it goes on into messages and logs.
        const std::string err = utf8_lossy(run.err.bytes);
        const std::string_view detail = utf8_head(trim_unicode_whitespace(err), kSandboxEnvelopeTextCap);
        return fail(SandboxKind::ChildFailed, fmt::format("sandboxed gguf C parser helper failed for '{}' with status {}: {}", path,
                                                exit_status_text(run.status), detail));
    }
    auto decoded = decode_gguf_c_parser_wire_output(run.out.bytes);
    if (!decoded) return std::unexpected(decoded.error());
    return verify_probe_output(source, std::move(*decoded));
}

// Repeats write until nothing is left, because a pipe may take part of the bytes: if 4096 of 10000
// go through, the next round starts at the remaining 5904. `error` is set only when false is
// returned.
bool write_all(int fd, std::string_view bytes, std::string& error) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = IoError::last().to_string();
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// Unset, blank or invalid UTF-8 means Auto. Case and outer whitespace do not matter, so " OFF " is
// Off, and other text, "1" or a misspelt word alike, turns the sandbox on.
GgufCParserSandboxMode read_gguf_c_parser_sandbox_mode() {
    const auto raw = env_var("VESTRAL_GGUF_C_PARSER_SANDBOX");
    if (!raw || !is_valid_utf8(*raw)) return GgufCParserSandboxMode::Auto;
    const std::string value = to_ascii_lower(trim_unicode_whitespace(*raw));
    if (value.empty() || value == "auto") return GgufCParserSandboxMode::Auto;
    if (value == "0" || value == "off" || value == "false" || value == "disabled") return GgufCParserSandboxMode::Off;
    return GgufCParserSandboxMode::On;
}

// "1500" gives 1500 ms; zero and text that is no decimal fall back to the default, so the variable
// cannot switch the limit off.
std::chrono::milliseconds read_gguf_c_parser_sandbox_timeout() {
    const auto raw = env_var("VESTRAL_GGUF_C_PARSER_SANDBOX_TIMEOUT_MS");
    if (!raw) return kDefaultTimeout;
    auto ms = parse_decimal_u64(*raw);
    if (!ms || *ms == 0) return kDefaultTimeout;
    // Durations beyond what the clock can hold mean "wait practically forever". The cap is in the
    // clock's own unit: the wait compares the time-out with elapsed clock time, which converts it.
    const auto clock_max = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max());
    // With a 64-bit nanosecond clock the maximum is 9223372036854 ms and the cap half of it, some
    // 146 years, which leaves room to add elapsed time.
    const std::uint64_t capped = std::min<std::uint64_t>(*ms, static_cast<std::uint64_t>(clock_max.count() / 2));
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(capped));
}

// Decides by the executable's path alone: "bin/vestral" and "bin/vestral-cli" use the sandbox,
// while "bin/vestral_tests" and anything directly inside a "deps" directory parse in process.
bool auto_mode_uses_sandbox(const std::filesystem::path& executable) {
    if (executable.parent_path().filename() == "deps") return false;
    const std::string stem = executable.stem().native();
    if (!is_valid_utf8(stem)) return false;
    return stem == "vestral" || stem.starts_with("vestral-");
}

// Runs in the child as well as in the process that skips the sandbox, which is why its messages
// speak of a sandbox child in both cases.
std::expected<GgufProbeResult, GgufCParserSandboxError> parse_gguf_runtime_source_bounded(const RuntimeSource& source) {
    const std::string path = source.path_text();
    const gguf_parse_limits limits{kRuntimePackParseLimits.max_tensors, kRuntimePackParseLimits.max_kv,
                                   kRuntimePackParseLimits.max_string_bytes, kRuntimePackParseLimits.max_array_elements,
                                   kRuntimePackParseLimits.max_total_bytes};
    const auto bytes = source.bytes();
    int32_t status = 0;
    // The `true` is no_alloc and the null pointer asks for no ggml context, so the header is
    // parsed without tensor data being loaded.
    gguf_context* ctx = gguf_init_from_buffer_with_limits(bytes.data(), bytes.size(), {true, nullptr}, &limits, &status);
    if (ctx == nullptr) {
        if (status == GGUF_PARSE_ALLOC_FAILED) {
            note_stage_failure(fmt::format("allocation failed while parsing {}", path), kPreflightStage);
            return read_metadata_error(path, fmt::format("gguf metadata allocation failed for '{}'", path), true);
        }
        return read_metadata_error(path, fmt::format("gguf metadata initialization failed for '{}'", path), false);
    }
    // Frees the context on the early returns below as well; both readers need it alive.
    std::unique_ptr<gguf_context, decltype(&gguf_free)> owned(ctx, &gguf_free);
    auto metadata = read_gguf_metadata_from_context(path, ctx);
    if (!metadata) return read_metadata_error(path, metadata.error().message, false);
    auto index = build_gguf_tensor_index(source, ctx);
    if (!index) {
        return fail(SandboxKind::ReadTensorIndex, fmt::format("could not read gguf tensor index from '{}' in sandbox child: {}", path, index.error().message),
                    index.error().kind == GgufTensorIndexError::Kind::AllocationFailed);
    }
    return GgufProbeResult{std::move(*metadata), std::move(*index)};
}

// The child's half of the exchange: returns the JSON text to print, or an error that becomes a
// message on standard error. The pack is opened anew from its path, so the parent has to compare
// identities afterwards.
std::expected<std::string, GgufCParserSandboxError> run_gguf_c_parser_probe_child(const std::filesystem::path& path) {
    auto source = open_runtime_source(path);
    if (!source) return fail(SandboxKind::OpenSource, source.error().message);
    auto parsed = parse_gguf_runtime_source_bounded(*source);
    if (!parsed) {
        if (!parsed.error().allocation_failure) return std::unexpected(parsed.error());
        // Running out of memory is returned as a record, not an error: the child then exits with 0
        // and the parent can tell this case from a refused pack by the envelope's kind.
        GgufCParserFailureEnvelope envelope{{"capacity", std::string(kPreflightStage), parsed.error().message}};
        return json::to_text(envelope);
    }
    const std::string text = source->path_text();
    // Looked up after the parse, so a file replaced or changed while it was being read is refused
    // here instead of being described by a mixed record.
    const auto now = source->file_identity();
    if (!now || *now != source->identity()) {
        return fail(SandboxKind::FileGenerationChanged, fmt::format("sandboxed gguf C parser observed a different file generation for '{}'", text));
    }
    GgufTensorIndexSnapshot snapshot = parsed->second.snapshot();
    auto prefix = prefix_content_id(*source, snapshot.data_section_offset_bytes);
    if (!prefix) {
        return fail(SandboxKind::FileGenerationChanged, fmt::format("sandboxed gguf C parser observed a different file generation for '{}'", text));
    }
    // JSON text is UTF-8, so a path of other bytes could not be carried unaltered.
    if (!is_valid_utf8(path.native())) {
        return fail(SandboxKind::SerializeOutput, "could not serialize sandboxed gguf C parser output: path contains invalid UTF-8 characters");
    }
    // Replaces the snapshot's path with the exact one given as argument, which the check above has
    // just shown to be valid UTF-8.
    snapshot.path = path.native();
    GgufCParserProbeOutput output{source->identity(), std::move(*prefix), std::move(parsed->first), std::move(snapshot)};
    return json::to_text(output);
}

std::expected<GgufCParserProbeOutput, GgufCParserSandboxError> decode_gguf_c_parser_wire_output(std::string_view bytes) {
    // Checked, then decoded straight from the text: a value tree of the output would hold tens of
    // times its size. A record past the parse's counts or the heap cap matches neither record.
    if (auto checked = json::check(bytes); !checked) {
        return fail(SandboxKind::DecodeOutput, "could not decode sandboxed gguf C parser output: " + checked.error().to_string());
    }
    // The result record is tried first and the failure envelope second; text that is valid JSON
    // but fits neither is a decoding error.
    if (auto output = json::from_text<GgufCParserProbeOutput>(bytes, kSandboxRecordHeapCap)) return std::move(*output);
    auto envelope = json::from_text<GgufCParserFailureEnvelope>(bytes, kSandboxRecordHeapCap);
    if (!envelope) {
        return fail(SandboxKind::DecodeOutput, "could not decode sandboxed gguf C parser output: data did not match any variant of untagged enum GgufCParserProbeWireOutput");
    }
    const GgufCParserCapacityFailure& failure = envelope->vestral_error;
    // The texts may fill the whole record; they go on into messages and logs.
    const std::string_view operation = utf8_head(failure.operation, kSandboxEnvelopeTextCap);
    const std::string_view detail = utf8_head(failure.detail, kSandboxEnvelopeTextCap);
    // The child noted this failure in its own process, so it is noted again here. An envelope of
    // another kind falls through to an ordinary child failure.
    if (failure.kind == "capacity") {
        note_stage_failure(fmt::format("child operation '{}': {}", operation, detail), kPreflightStage);
        return fail(SandboxKind::CapacityExhausted, fmt::format("sandboxed gguf C parser exhausted host capacity at {}: {}", operation, detail));
    }
    // An envelope comes from a child that exited with 0, so fixed words stand in for the path and
    // the exit status.
    return fail(SandboxKind::ChildFailed, fmt::format("sandboxed gguf C parser helper failed for '{}' with status {}: {}", "<sandbox-child>",
                                            "reported-error", detail));
}

// Off and the child marker win over the other modes and need no program path. Auto then looks at
// the program's name, while On goes to the sandbox whatever the name is.
std::expected<GgufProbeResult, GgufCParserSandboxError> probe_gguf_runtime_source(const RuntimeSource& source) {
    const auto mode = read_gguf_c_parser_sandbox_mode();
    // A sandbox child never starts another one: a program that runs instead of answering the probe
    // argument would otherwise start itself again without end.
    if (mode == GgufCParserSandboxMode::Off || env_var(kSandboxChildVariable)) return parse_gguf_runtime_source_bounded(source);
    const auto executable = running_program_path();
    if (!executable) return fail(SandboxKind::LocateExecutable, "could not locate current executable for sandboxed gguf C parser: " + executable.error().to_string());
    if (mode == GgufCParserSandboxMode::Auto && !auto_mode_uses_sandbox(*executable)) return parse_gguf_runtime_source_bounded(source);
    return run_sandbox(source, *executable);
}

// A program's main should call this before its own argument handling: none means an ordinary
// start, a number is the exit code to end with. That is 2 for wrong arguments, 1 for a failed
// probe or write, and 0 once a record was written, a capacity envelope included.
std::optional<int> run_gguf_parser_probe_child(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != kGgufProbeArgument) return std::nullopt;
    std::string ignored;
    if (argc == 2) {
        write_all(2, "missing runtime-pack path for GGUF parser sandbox helper\n", ignored);
        return 2;
    }
    if (argc > 3) {
        write_all(2, "unexpected extra argument for GGUF parser sandbox helper\n", ignored);
        return 2;
    }
    // A parent that stopped reading makes writes fail with an error instead of killing us.
    ::signal(SIGPIPE, SIG_IGN);
    auto record = run_gguf_c_parser_probe_child(std::filesystem::path(argv[2]));
    if (!record) {
        // The parent captures standard error and, on a nonzero exit, quotes its trimmed head in
        // the ChildFailed message.
        write_all(2, record.error().message + "\n", ignored);
        return 1;
    }
    std::string error;
    // The closing newline is whitespace to JSON, so the record stays valid for the parent's check.
    if (!write_all(1, *record + "\n", error)) {
        write_all(2, fmt::format("could not write GGUF parser sandbox helper output: {}\n", error), ignored);
        return 1;
    }
    return 0;
}

}  // namespace vestral::ggml_runtime
