#pragma once
// Which installed pack the kernel starts on: the committed selection when there is one, else
// config.json with default.json, always against the packs the store lists.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model_store/installed_pack.h"
#include "model_store/selection_error.h"
#include "model_store/store_listing.h"
#include "pull/pull_spec.h"

namespace vestral::model_store {

struct DefaultModelResolution {
    // `pack.path` is the checked content object <models>/objects/sha256/<sha256>/content; the
    // kernel is started on that file and nothing else.
    struct Installed { InstalledPack pack; };
    struct NotInstalled { std::string model; };
    struct Unset {};
    std::variant<Installed, NotInstalled, Unset> kind;
};

// Reads files only, but for the digest records of ContentCheck::Digest. A damaged selection stops
// the resolution; missing packs, and those `check` finds damaged, are NotInstalled.
std::expected<DefaultModelResolution, DefaultSelectionError> resolve_default_model(const std::filesystem::path& home,
                                                                                 ContentCheck check = ContentCheck::Size);

// The pull rules' choice among `packs` under a budget of three quarters of physical memory.
// NotInstalled carries `model` exactly as passed.
DefaultModelResolution choose_default_pack(const std::vector<InstalledPack>& packs, std::string_view model,
                                           const pull::QuantPreference& preference);

// (total / 4) * 3 of a known, non-zero total.
std::optional<uint64_t> default_pack_memory_budget(std::optional<uint64_t> total_physical_bytes);

}  // namespace vestral::model_store
