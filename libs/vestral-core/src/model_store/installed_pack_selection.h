#pragma once
// Choosing the one installed pack that serves a model reference under a quant preference.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model_store/installed_pack.h"
#include "pull/pull_spec.h"

namespace vestral::pull {

using model_store::InstalledPack;

// What the catalog would pull for a target: its model id and quant.
struct PlannedPull {
    std::string model_id;
    std::string quant;
};

// The catalog's pull planning (target, memory budget); nothing when it cannot plan.
using CatalogPullPlanner =
    std::function<std::optional<PlannedPull>(std::string_view target, std::optional<uint64_t> memory_budget)>;

struct InstalledPackQuery {
    std::optional<uint64_t> memory_budget;  // zero counts as none
    std::string reference;                  // "<id>" or "<id>:<quant>"
    QuantPreference quant_preference;
    const CatalogPullPlanner* catalog = nullptr;  // absent: only the catalog-free rules apply
};

enum class ChoiceBasis : uint8_t { PinnedQuant = 0, CatalogPlan = 1, BestInstalled = 2, OnlyInstalled = 3 };

struct FallbackNote {
    enum class Kind : uint8_t { None, PlannedQuantMissing, NoCatalogPlan, PinnedQuantMissing };
    Kind kind = Kind::None;
    std::string wanted_quant;  // the planned or pinned quant, normalized
    std::string chosen_quant;  // normalized
    bool operator==(const FallbackNote&) const = default;
};

struct ChosenInstalledPack {
    InstalledPack pack;
    std::string quant;  // normalized
    std::string pull;   // "<model id>:<normalized quant>"
    ChoiceBasis basis;
    FallbackNote fallback;
};

struct PackNotInstalled {
    std::string reference;  // trimmed
    std::string pull_hint;  // "vestral pull <reference>[:<planned quant>]"
    std::optional<std::string> planned_quant;
};

using InstalledPackChoice = std::variant<ChosenInstalledPack, PackNotInstalled>;

// Never fails: an invalid reference or an empty list gives PackNotInstalled.
InstalledPackChoice select_installed_pack(const std::vector<InstalledPack>& packs, const InstalledPackQuery& query);

std::vector<InstalledPack> match_installed_packs(const std::vector<InstalledPack>& packs, std::string_view reference,
                                                 const CatalogPullPlanner* catalog);

// Highest quality rank wins, then the smaller pack; of equal packs the later one.
const InstalledPack& best_installed_pack(const std::vector<InstalledPack>& candidates);

}  // namespace vestral::pull
