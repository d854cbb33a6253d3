/*
 * Serialises the writers of the default selection and the configuration by taking a process mutex,
 * then a file lock, and running the given action while both are held. The two config writers pass
 * through under_selection_lock and end in save_config_while_locked, which takes no lock itself.
 * The mutex is not recursive, so an action must not call back into under_selection_lock or either
 * of those writers.
 */
#include "model_store/selection_lock.h"

#include <functional>
#include <mutex>

#include "common/file_io.h"
#include "model_store/selection_document.h"

namespace vestral::model_store {

namespace {

// Threads of this process queue here; other processes queue on the file lock. Released in
// reverse order on every path.
std::mutex& selection_mutex() {
    // One mutex for the whole process, whatever the home: saves to different homes also wait for
    // each other.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::expected<DefaultSelectionLock, DefaultSelectionError> lock_default_selection(const std::filesystem::path& home) {
    // The home is the user's alone, whichever writer creates it first.
    if (auto created = create_dir_all(home, kPrivateFolderMode); !created) return std::unexpected(DefaultSelectionError::io(home, created.error()));
    // The lock file lies inside the home, which is why the folder is created first.
    const auto path = home / kSelectionLockFileName;
    auto lock = ExclusiveFileLock::acquire(path);
    if (!lock) return std::unexpected(DefaultSelectionError::io(path, lock.error()));
    return DefaultSelectionLock(std::move(*lock));
}

std::expected<void, DefaultSelectionError> under_selection_lock(
    const std::filesystem::path& home, const std::function<std::expected<void, DefaultSelectionError>()>& act) {
    std::lock_guard guard(selection_mutex());
    auto lock = lock_default_selection(home);
    if (!lock) return std::unexpected(lock.error());
    return act();
}

std::expected<void, DefaultSelectionError> save_config_while_locked(const std::filesystem::path& home,
                                                                    const config::VestralConfigDocument& config) {
    config::VestralConfigDocument copy = config;
    // Read under the caller's lock, so no other writer that takes it can commit a selection
    // between this read and the save below.
    auto selection = read_active_selection(home);
    if (!selection) return std::unexpected(selection.error());
    if (*selection) {
        // Copied even when the selection has no model_id: the caller's default_model is then
        // cleared, not kept.
        copy.engine.default_model = (*selection)->model_id;
        copy.preferences.quant_preference = (*selection)->quant_preference;
    }
    if (auto saved = config::save_engine_config(home, copy); !saved) {
        return std::unexpected(DefaultSelectionError{DefaultSelectionError::Config{saved.error()}});
    }
    return {};
}

std::expected<void, DefaultSelectionError> save_config_under_selection_lock(
    const std::filesystem::path& home, const config::VestralConfigDocument& config) {
    return under_selection_lock(home, [&] { return save_config_while_locked(home, config); });
}

std::expected<void, DefaultSelectionError> update_config_under_selection_lock(
    const std::filesystem::path& home, const std::function<void(config::VestralConfigDocument&)>& change) {
    return under_selection_lock(home, [&]() -> std::expected<void, DefaultSelectionError> {
        auto document = config::load_engine_config(home);
        // A configuration that cannot be loaded ends here, before `change` runs, so the file on
        // disk is not overwritten.
        if (!document) return std::unexpected(DefaultSelectionError{DefaultSelectionError::Config{document.error()}});
        // Edits made here to default_model or quant_preference last only while no selection is
        // committed; otherwise the save replaces them.
        change(*document);
        return save_config_while_locked(home, *document);
    });
}

}  // namespace vestral::model_store
