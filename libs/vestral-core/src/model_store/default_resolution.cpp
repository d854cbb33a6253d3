/*
 * Resolves the default model by one of two routes, depending on whether a committed selection can
 * be read. A committed selection with an expected pack is matched by exact identity, while a mere
 * model name goes through choose_default_pack, which both routes share. A pack that is not there
 * is an ordinary NotInstalled result; errors are kept for a selection, store listing,
 * configuration or pointer that cannot be read.
 */
#include "model_store/default_resolution.h"

#include <unistd.h>

#include "common/checked_math.h"
#include "common/text.h"
#include "model_store/default_pointer.h"
#include "model_store/selection_document.h"
#include "model_store/store_listing.h"
#include "model_store/installed_pack_selection.h"

namespace vestral::model_store {

namespace {

using Resolution = DefaultModelResolution;
using Result = std::expected<Resolution, DefaultSelectionError>;

// sysconf gives -1 for a value it cannot determine, so both results are tested before the casts,
// which would turn -1 into a huge unsigned number.
std::optional<uint64_t> total_physical_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return checked_mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size));
}

std::expected<std::vector<InstalledPack>, DefaultSelectionError> installed_packs(const std::filesystem::path& home,
                                                                               ContentCheck check) {
    auto listing = list_installed_packs(home, check);
    if (!listing) return std::unexpected(DefaultSelectionError{DefaultSelectionError::Pull{listing.error()}});
    return into_installed_packs(std::move(*listing));
}

// Dereferences model_id, quant and expected_pack unchecked, so the caller must have made sure that
// all three are set. Quants match in canonical form ("q4" equals "q4_k") and digests match in
// either hex case.
bool is_exact_pack(const InstalledPack& pack, const ActiveModelSelectionV2& s) {
    const auto& expected = *s.expected_pack;
    return pack.model_id == *s.model_id && canonical_quant_name(pack.quant) == canonical_quant_name(*s.quant) &&
           equals_ignore_ascii_case(pack.sha256, expected.sha256) && pack.size_bytes == expected.size_bytes;
}

Result resolve_committed(const std::filesystem::path& home, const ActiveModelSelectionV2& s, ContentCheck check) {
    // An unset selection is final: the store is not listed and neither config.json nor
    // default.json is consulted.
    if (s.status == SelectionStatus::Unset) return Resolution{Resolution::Unset{}};
    auto packs = installed_packs(home, check);
    if (!packs) return std::unexpected(packs.error());
    // Validation guarantees a model for both remaining statuses.
    const std::string& model_id = *s.model_id;
    // Without an expected pack the selection only names a model, so the packs listed now decide,
    // and one installed after the commit is found.
    if (s.status == SelectionStatus::NotInstalled && !s.expected_pack) {
        auto chosen = choose_default_pack(*packs, s.pull.value_or(model_id), s.quant_preference);
        if (std::holds_alternative<Resolution::Installed>(chosen.kind)) return chosen;
    }
    // Guards the dereferences in is_exact_pack: a not-installed selection may have an expected
    // pack but no quant. It also ends the case where the choice above found nothing, reporting the
    // model id rather than the pull text.
    if (!s.quant || !s.expected_pack) return Resolution{Resolution::NotInstalled{model_id}};
    for (const auto& pack : *packs) {
        if (is_exact_pack(pack, s)) return Resolution{Resolution::Installed{pack}};
    }
    return Resolution{Resolution::NotInstalled{model_id}};
}

// Packs, configuration and pointer are all read before anything is decided, so a damaged
// default.json is an error even when the configured model alone would have settled the choice.
Result resolve_configured(const std::filesystem::path& home, ContentCheck check) {
    auto packs = installed_packs(home, check);
    if (!packs) return std::unexpected(packs.error());
    auto config = config::load_engine_config(home);
    if (!config) return std::unexpected(DefaultSelectionError{DefaultSelectionError::Config{config.error()}});
    auto pointer = read_default_pack_pointer(home);
    if (!pointer) return std::unexpected(DefaultSelectionError{DefaultSelectionError::Pull{pointer.error()}});

    const auto& preference = config->preferences.quant_preference;
    const auto& default_model = config->engine.default_model;
    const bool pinned = preference.mode == pull::QuantPreference::Mode::Pinned;
    if (*pointer && pinned) {
        // The pointer's quant replaces the one the configuration pinned.
        auto pointer_quant = pull::QuantPreference::pinned(canonical_quant_name((*pointer)->quant));
        // The configured model still comes before the pointer's. With default_model "a", a pinned
        // "q8" and a pointer to "b" at "q4", the choice is made for "a" pinned to "q4_k".
        return choose_default_pack(*packs, default_model.value_or((*pointer)->model_id), pointer_quant);
    }
    if (default_model) return choose_default_pack(*packs, *default_model, preference);
    if (*pointer) return choose_default_pack(*packs, (*pointer)->model_id, preference);
    return Resolution{Resolution::Unset{}};
}

}  // namespace

std::optional<uint64_t> default_pack_memory_budget(std::optional<uint64_t> total_physical_bytes) {
    if (!total_physical_bytes || *total_physical_bytes == 0) return std::nullopt;
    // Dividing first keeps the product within range for every total, at the cost of rounding down:
    // 10 bytes give 10 / 4 * 3 = 6.
    return *total_physical_bytes / 4 * 3;
}

DefaultModelResolution choose_default_pack(const std::vector<InstalledPack>& packs, std::string_view model,
                                           const pull::QuantPreference& preference) {
    // The null catalog leaves the catalog-free rules: the pinned quant, the only match, or the
    // best installed pack.
    pull::InstalledPackQuery query{default_pack_memory_budget(total_physical_memory()), std::string(model), preference,
                                   nullptr};
    auto choice = pull::select_installed_pack(packs, query);
    if (auto* chosen = std::get_if<pull::ChosenInstalledPack>(&choice)) {
        return Resolution{Resolution::Installed{std::move(chosen->pack)}};
    }
    return Resolution{Resolution::NotInstalled{std::string(model)}};
}

std::expected<DefaultModelResolution, DefaultSelectionError> resolve_default_model(const std::filesystem::path& home,
                                                                                 ContentCheck check) {
    auto selection = read_active_selection(home);
    if (!selection) return std::unexpected(selection.error());
    // The first star opens the expected, the second the optional inside it.
    if (*selection) return resolve_committed(home, **selection, check);
    return resolve_configured(home, check);
}

}  // namespace vestral::model_store
