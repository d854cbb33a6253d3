#include "model_store/selection_commit.h"

#include <functional>

#include "common/atomic_write.h"
#include "model_store/selection_document.h"
#include "model_store/selection_lock.h"
#include "pull/pull_spec.h"

namespace vestral::model_store {

namespace {

// Puts the selection back as it was before this commit wrote it: `before`, or no file at all.
std::expected<void, DefaultSelectionError> restore_selection(const std::filesystem::path& path,
                                                             const std::optional<ActiveModelSelectionV2>& before) {
    if (before) {
        if (auto written = write_file_atomically(path, selection_document_text(*before)); !written) {
            return std::unexpected(DefaultSelectionError::io(path, written.error()));
        }
        return {};
    }
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && ec) {
        return std::unexpected(DefaultSelectionError::io(path, IoError::from_errno(ec.value())));
    }
    return {};
}

// Writes the next generation of the selection (`fill` sets what it selects, from config.json as
// read under the lock) and brings config.json in line with it, under one hold of the lock: a
// config.json that cannot be read or saved leaves the selection as it was, so the two never
// disagree; when even that fails, the failure says so.
std::expected<void, SelectionCommitError> commit_selection(
    const std::filesystem::path& home,
    const std::function<void(ActiveModelSelectionV2&, const config::VestralConfigDocument&)>& fill) {
    std::optional<DefaultSelectionError> restore;
    auto committed = under_selection_lock(home, [&]() -> std::expected<void, DefaultSelectionError> {
        auto current = read_active_selection(home);
        if (!current) return std::unexpected(current.error());
        auto config = config::load_engine_config(home);
        if (!config) return std::unexpected(DefaultSelectionError{DefaultSelectionError::Config{config.error()}});
        ActiveModelSelectionV2 s;
        s.selection_generation = *current ? (*current)->selection_generation + 1 : 1;
        s.execution_intent = "local:cpu";
        fill(s, *config);
        s.checksum = selection_checksum(s);
        const auto path = home / kSelectionFileName;
        if (auto valid = validate_active_selection(s, path); !valid) return valid;
        if (auto written = write_file_atomically(path, selection_document_text(s)); !written) {
            return std::unexpected(DefaultSelectionError::io(path, written.error()));
        }
        if (auto saved = save_config_while_locked(home, *config); !saved) {
            if (auto restored = restore_selection(path, *current); !restored) restore = std::move(restored.error());
            return saved;
        }
        return {};
    });
    if (!committed) return std::unexpected(SelectionCommitError{std::move(committed.error()), std::move(restore)});
    return {};
}

}  // namespace

std::string SelectionCommitError::to_string() const {
    std::string text = error.to_string();
    if (restore) text += "; the previous default selection could not be put back: " + restore->to_string();
    return text;
}

bool SelectionCommitError::is_disk_full() const { return error.is_disk_full() || (restore && restore->is_disk_full()); }

std::expected<void, SelectionCommitError> commit_default_selection(const std::filesystem::path& home,
                                                                    const InstalledPack& pack,
                                                                    std::string_view architecture_id) {
    return commit_selection(home, [&](ActiveModelSelectionV2& s, const config::VestralConfigDocument&) {
        s.status = SelectionStatus::Installed;
        s.pull = pack.pull;
        s.model_id = pack.model_id;
        s.quant = pack.quant;
        if (is_safe_selection_name_component(architecture_id)) s.architecture_id = std::string(architecture_id);
        s.expected_pack = ExpectedPackIdentityV2{pack.sha256, pack.size_bytes};
        s.quant_preference = pull::QuantPreference::pinned(pack.quant);
    });
}

std::expected<void, SelectionCommitError> clear_default_selection(const std::filesystem::path& home) {
    // The quant preference the user chose stays, as stored when the lock is held; only the model goes.
    return commit_selection(home, [](ActiveModelSelectionV2& s, const config::VestralConfigDocument& config) {
        s.status = SelectionStatus::Unset;
        s.quant_preference = config.preferences.quant_preference;
    });
}

}  // namespace vestral::model_store
