#include "model_store/selection_commit.h"

#include <functional>

#include "common/atomic_write.h"
#include "model_store/selection_document.h"
#include "model_store/selection_lock.h"
#include "pull/pull_spec.h"

namespace vestral::model_store {

namespace {

// Puts the selection back as it was before this commit wrote it: `before`, or no file at all.
void restore_selection(const std::filesystem::path& path, const std::optional<ActiveModelSelectionV2>& before) {
    if (before) {
        (void)write_file_atomically(path, selection_document_text(*before));
    } else {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

// Writes the next generation of the selection (`fill` sets what it selects, from config.json as
// read under the lock) and brings config.json in line with it, under one hold of the lock: a
// config.json that cannot be read or saved leaves the selection as it was, so the two never
// disagree.
std::expected<void, DefaultSelectionError> commit_selection(
    const std::filesystem::path& home,
    const std::function<void(ActiveModelSelectionV2&, const config::VestralConfigDocument&)>& fill) {
    return under_selection_lock(home, [&]() -> std::expected<void, DefaultSelectionError> {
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
            restore_selection(path, *current);
            return saved;
        }
        return {};
    });
}

}  // namespace

std::expected<void, DefaultSelectionError> commit_default_selection(const std::filesystem::path& home,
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

std::expected<void, DefaultSelectionError> clear_default_selection(const std::filesystem::path& home) {
    // The quant preference the user chose stays, as stored when the lock is held; only the model goes.
    return commit_selection(home, [](ActiveModelSelectionV2& s, const config::VestralConfigDocument& config) {
        s.status = SelectionStatus::Unset;
        s.quant_preference = config.preferences.quant_preference;
    });
}

}  // namespace vestral::model_store
