#pragma once
// The exclusive lock on <home>/.vestral-default-selection.lock that serialises writers of the
// default selection and of config.json, and the one configuration save that runs under it.
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/lock_file.h"
#include "config/engine_config.h"
#include "model_store/selection_error.h"

namespace vestral::model_store {

inline constexpr std::string_view kSelectionLockFileName = ".vestral-default-selection.lock";

// Held while it lives; the lock file stays in place and is never read or written.
class DefaultSelectionLock {
public:
    explicit DefaultSelectionLock(ExclusiveFileLock lock) : lock_(std::move(lock)) {}

private:
    ExclusiveFileLock lock_;
};

// Creates the home directory when missing and waits, without limit, for the lock.
std::expected<DefaultSelectionLock, DefaultSelectionError> lock_default_selection(const std::filesystem::path& home);

// Saves `config` as config.json while holding the selection lock. A committed selection wins:
// its model_id and quant preference replace the caller's. A damaged selection is reported and
// nothing is written.
std::expected<void, DefaultSelectionError> save_config_under_selection_lock(
    const std::filesystem::path& home, const config::VestralConfigDocument& config);

// Reads config.json, applies `change` and saves the result (as above), all under the lock, so
// concurrent writers in any thread or process never lose each other's changes.
std::expected<void, DefaultSelectionError> update_config_under_selection_lock(
    const std::filesystem::path& home, const std::function<void(config::VestralConfigDocument&)>& change);

// Runs `act` under the lock; for steps that must not be split by another writer.
std::expected<void, DefaultSelectionError> under_selection_lock(
    const std::filesystem::path& home, const std::function<std::expected<void, DefaultSelectionError>()>& act);
// The save of save_config_under_selection_lock, for an `act` of under_selection_lock.
std::expected<void, DefaultSelectionError> save_config_while_locked(const std::filesystem::path& home,
                                                                    const config::VestralConfigDocument& config);

}  // namespace vestral::model_store
