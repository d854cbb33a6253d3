#pragma once
// Removing installed packs from the model store: their reference files, then each content
// object that no remaining reference names. Runs under the default-selection lock.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model_store/installed_pack.h"

namespace vestral::kernel {

struct PackRemovalError {
    unsigned status;  // HTTP status of the refusal
    std::string message;
};

// `reference` is a pull reference or a model id. `in_use` is the pack file this kernel serves;
// removing it asks `let_go` to stop serving it, which refuses (false) while it runs. All or
// nothing: a refusal, or a file that cannot be moved, leaves every pack as it was. Files an
// earlier removal in this process set aside but could not delete are deleted first.
// Returns the removed packs.
std::expected<std::vector<model_store::InstalledPack>, PackRemovalError> remove_installed_packs(
    const std::filesystem::path& home, const std::string& reference, const std::optional<std::filesystem::path>& in_use,
    const std::function<bool()>& let_go);

// When the removed packs took the default's model with them, no model is the default any more
// (rather than a default that is not installed). Takes the selection lock itself.
void forget_removed_default(const std::filesystem::path& home, const std::vector<model_store::InstalledPack>& removed);

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vestral::kernel
