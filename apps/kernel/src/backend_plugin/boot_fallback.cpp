/*
 * Keeps a small JSON note, next to the installed packs, of why the last boot could not use the
 * activated pack. Recording a boot either deletes the note or replaces it, and reading it back
 * compares its fingerprint with the current activation, so a note about another pack is not
 * reported.
 */
#include "backend_plugin/boot_fallback.h"

#include <system_error>

#include "backend/activation_state.h"
#include "backend_plugin/pack_store.h"
#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/log_redaction.h"

namespace vestral::kernel::backend_plugin {

namespace fs = std::filesystem;

fs::path boot_fallback_path(const fs::path& home) { return backends_dir(home) / "boot_fallback.json"; }

void record_boot_outcome(const fs::path& home, const ggml_runtime::BackendActivation& outcome) {
    const fs::path path = boot_fallback_path(home);
    const auto* failure = std::get_if<backend::BackendPluginError>(&outcome);
    auto active = backend::read_backend_activation_state(home);
    if (failure == nullptr) {
        // Removal is best effort: the error code overload does not throw, and an absent note is no
        // error.
        std::error_code ec;
        fs::remove(path, ec);
        return;
    }
    BootFallback note;
    note.reason = failure->to_string();
    note.at_unix_seconds = now_unix_seconds();
    // When the activation state cannot be read, both ids stay empty and the note holds only the
    // reason and time.
    if (active && *active) {
        note.backend_id = (*active)->backend_id;
        note.artifact_fingerprint = (*active)->artifact_fingerprint;
    }
    const std::string named = note.backend_id.empty() ? "" : "'" + note.backend_id + "' ";
    log_redaction::write_log_line("vestral: the activated accelerator pack " + named +
                                  "was not loaded; running on the CPU: " + note.reason);
    // Without a backends folder the fallback is only logged; the folder is not created for the
    // note.
    if (!fs::is_directory(backends_dir(home))) return;
    if (auto written = write_file_atomically(path, json::to_text(note)); !written) {
        log_redaction::write_log_line("vestral: could not record why the accelerator pack was not loaded: " +
                                      written.error().to_string());
    }
}

std::optional<BootFallback> current_boot_fallback(const fs::path& home) {
    auto text = read_file(boot_fallback_path(home), 64 * 1024);
    if (!text) return std::nullopt;
    auto note = json::from_text<BootFallback>(*text);
    if (!note) return std::nullopt;
    auto active = backend::read_backend_activation_state(home);
    // A note written with an empty fingerprint is likewise dropped once active.json reads well and
    // names a pack with a fingerprint.
    if (active && *active && (*active)->artifact_fingerprint != note->artifact_fingerprint) return std::nullopt;
    // An unreadable active.json is itself a reason the boot fell back, so the note stands.
    if (active && !*active) return std::nullopt;
    return std::move(*note);
}

}  // namespace vestral::kernel::backend_plugin
