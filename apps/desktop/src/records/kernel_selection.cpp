/*
 * Reads the saved backend choice in stages: file bytes, parsed document, version check, then
 * either migration or full decoding. On that path each failure ends in the default state, so
 * callers get no error to handle. `kernel_shell_state_from_bytes` stands apart: it returns errors
 * and does not compare the version.
 */
#include "records/kernel_selection.h"

#include <algorithm>
#include <array>

#include "common/file_io.h"

namespace vestral::desktop {

namespace {

// Versions 1 to 4 named the backend under `preferred`, or earlier under `selected`; only an
// accelerator name is carried over.
KernelShellState migrate(const json::Value& document) {
    // Starts from the current defaults, so the result already has version 5, and old consent or
    // prompt data is not carried over.
    KernelShellState state;
    const json::Value* named = document.find("preferred");
    // The fallback depends on the key being missing, not on its value: with `preferred` set to 7
    // and `selected` to "cuda", the result stays "cpu".
    if (named == nullptr) named = document.find("selected");
    const std::string* backend = named ? named->as_string() : nullptr;
    constexpr std::array<std::string_view, 3> accelerators{"hip", "cuda", "vulkan"};
    // The match is exact, so "CUDA" or an unlisted name leaves "cpu" in place.
    if (backend != nullptr && std::find(accelerators.begin(), accelerators.end(), *backend) != accelerators.end()) {
        state.preferred = *backend;
    }
    return state;
}

}  // namespace

json::Result<KernelShellState> kernel_shell_state_from_bytes(std::string_view bytes) {
    return json::from_text<KernelShellState>(bytes);
}

KernelShellState kernel_shell_state_from_document(std::string_view bytes) {
    auto document = json::parse(bytes);
    if (!document) return {};
    const json::Value* version = document->find("schema_version");
    const json::Number* n = version ? version->as_number() : nullptr;
    // The kind is tested before `u64()` is read. Versions 0 and 6 give the default state, 4 goes
    // on to migration and 5 to full decoding.
    if (n == nullptr || n->kind() != json::Number::Kind::U64 || n->u64() < 1 || n->u64() > kKernelShellStateVersion) return {};
    if (n->u64() < kKernelShellStateVersion) return migrate(*document);
    auto state = json::from_value<KernelShellState>(*document);
    // All or nothing: one field that fails to decode discards the whole saved state.
    return state ? *state : KernelShellState{};
}

KernelShellState read_kernel_shell_state(const std::filesystem::path& home) {
    auto bytes = read_file(home / kKernelSelectionFileName);
    if (!bytes) return {};
    return kernel_shell_state_from_document(*bytes);
}

}  // namespace vestral::desktop
