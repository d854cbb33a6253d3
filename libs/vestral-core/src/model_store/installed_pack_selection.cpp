/*
 * Narrows the installed packs to those a reference names, then picks one by the first rule that
 * applies: the pinned quant, the only candidate, the catalog's planned quant, the best installed
 * pack. When a pinned or planned quant is not installed, or there is no plan, the best pack is
 * taken and the result notes why. Results hold their own copies of the pack, so they do not depend
 * on the caller's list.
 */
#include "model_store/installed_pack_selection.h"

#include "common/unicode_trim.h"
#include "catalog_series/catalog_series.h"

namespace vestral::pull {

namespace {

// The caller passes `normalized` already normalized; only the pack's side is converted here. A
// match on either quant or suffix is enough.
bool has_quant(const InstalledPack& pack, std::string_view normalized) {
    return normalize_quant_name(pack.quant) == normalized || normalize_quant_name(pack.suffix) == normalized;
}

// The first match in list order wins. The pointer leads into `candidates` and is good only as long
// as that vector is unchanged.
const InstalledPack* find_installed_quant(const std::vector<InstalledPack>& candidates, std::string_view normalized) {
    for (const auto& pack : candidates) {
        if (has_quant(pack, normalized)) return &pack;
    }
    return nullptr;
}

std::optional<std::string> plan_quant_for_reference(const InstalledPackQuery& query) {
    if (query.catalog == nullptr) return std::nullopt;
    std::optional<uint64_t> budget = query.memory_budget;
    if (budget == 0u) budget.reset();
    // The planner gets the whole reference here, quant included, whereas matching hands it only
    // the model part.
    auto plan = (*query.catalog)(query.reference, budget);
    if (!plan) return std::nullopt;
    return std::string(normalize_quant_name(plan->quant));
}

// Builds the result in normalized names: a pack of model "m" with quant "q4" gives quant "q4_k"
// and pull "m:q4_k". The note repeats the chosen quant only when there is a fallback to explain.
ChosenInstalledPack choose(const InstalledPack& pack, ChoiceBasis basis, FallbackNote::Kind note,
                           std::string wanted = {}) {
    std::string quant(normalize_quant_name(pack.quant));
    FallbackNote fallback{note, std::move(wanted), note == FallbackNote::Kind::None ? std::string() : quant};
    return ChosenInstalledPack{pack, quant, pack.model_id + ":" + quant, basis, std::move(fallback)};
}

}  // namespace

std::vector<InstalledPack> match_installed_packs(const std::vector<InstalledPack>& packs, std::string_view reference,
                                                 const CatalogPullPlanner* catalog) {
    auto parsed = parse_pull_reference(reference);
    // A reference that does not parse matches nothing, which select_installed_pack turns into
    // PackNotInstalled.
    if (!parsed) return {};
    std::string_view trimmed = trim_unicode_whitespace(reference);
    // Exact comparisons use the model part as written, blanks before the colon included.
    std::string_view model_part = trimmed.substr(0, trimmed.find(':'));
    std::optional<std::string_view> wanted_quant;
    if (parsed->quant) wanted_quant = normalize_quant_name(*parsed->quant);
    std::optional<std::string> resolved_id;
    if (catalog != nullptr) {
        // Only the model id of the plan is used, so no memory budget is passed.
        if (auto plan = (*catalog)(model_part, std::nullopt)) resolved_id = plan->model_id;
    }
    std::vector<InstalledPack> candidates;
    for (const auto& pack : packs) {
        // For "m:q4" the full text is compared with the pack's pull and "m" with its model id. An
        // unset resolved_id equals no model id. However the pack was named, a quant in the
        // reference must match as well.
        bool named = pack.pull == trimmed || pack.model_id == resolved_id || pack.model_id == model_part ||
                     catalog_series::same_catalog_series(pack.model_id, model_part);
        if (named && (!wanted_quant || has_quant(pack, *wanted_quant))) candidates.push_back(pack);
    }
    return candidates;
}

// Needs at least one candidate, since front() of an empty vector is undefined. The returned
// reference points into `candidates`.
const InstalledPack& best_installed_pack(const std::vector<InstalledPack>& candidates) {
    const InstalledPack* best = &candidates.front();
    for (size_t i = 1; i < candidates.size(); ++i) {
        const InstalledPack& c = candidates[i];
        uint8_t rank = quant_quality_rank(c.quant);
        uint8_t best_rank = quant_quality_rank(best->quant);
        // The <= lets a later pack replace an equal one: at the same rank, sizes 4, 3, 3 end on
        // the third pack.
        if (rank > best_rank || (rank == best_rank && c.size_bytes <= best->size_bytes)) best = &c;
    }
    return *best;
}

InstalledPackChoice select_installed_pack(const std::vector<InstalledPack>& packs, const InstalledPackQuery& query) {
    std::vector<InstalledPack> candidates = match_installed_packs(packs, query.reference, query.catalog);
    if (candidates.empty()) {
        std::optional<std::string> planned = plan_quant_for_reference(query);
        std::string reference(trim_unicode_whitespace(query.reference));
        // The hint is put together before the reference and the planned quant are moved into the
        // result.
        std::string hint = "vestral pull " + reference + (planned ? ":" + *planned : std::string());
        return PackNotInstalled{std::move(reference), std::move(hint), std::move(planned)};
    }
    using Note = FallbackNote::Kind;
    // The pin is tested before the single-candidate rule, so a lone pack of another quant is still
    // chosen but reported as PinnedQuantMissing, not as OnlyInstalled.
    if (query.quant_preference.mode == QuantPreference::Mode::Pinned) {
        std::string pinned(normalize_quant_name(query.quant_preference.quant));
        if (const InstalledPack* pack = find_installed_quant(candidates, pinned)) {
            return choose(*pack, ChoiceBasis::PinnedQuant, Note::None);
        }
        return choose(best_installed_pack(candidates), ChoiceBasis::BestInstalled, Note::PinnedQuantMissing,
                      std::move(pinned));
    }
    // With one candidate the answer cannot change, so the catalog is not asked for a plan.
    if (candidates.size() == 1) return choose(candidates.front(), ChoiceBasis::OnlyInstalled, Note::None);
    std::optional<std::string> planned = plan_quant_for_reference(query);
    if (!planned) return choose(best_installed_pack(candidates), ChoiceBasis::BestInstalled, Note::NoCatalogPlan);
    if (const InstalledPack* pack = find_installed_quant(candidates, *planned)) {
        return choose(*pack, ChoiceBasis::CatalogPlan, Note::None);
    }
    return choose(best_installed_pack(candidates), ChoiceBasis::BestInstalled, Note::PlannedQuantMissing,
                  std::move(*planned));
}

}  // namespace vestral::pull
