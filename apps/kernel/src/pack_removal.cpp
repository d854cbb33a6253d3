#include "pack_removal.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "config/paths.h"
#include "model_store/default_resolution.h"
#include "model_store/selection_commit.h"
#include "model_store/selection_lock.h"
#include "model_store/store_listing.h"

namespace vestral::kernel {
namespace fs = std::filesystem;

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

namespace {

std::string io_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

// Reference files of `pack`: refs/<model id>/<quant>.json whose quant names the same canonical quant.
std::expected<void, PackRemovalError> remove_refs(const fs::path& models_dir, const model_store::InstalledPack& pack) {
    const fs::path dir = models_dir / "refs" / pack.model_id;
    const std::string canonical = model_store::canonical_quant_name(pack.quant);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const fs::path& file = entry.path();
        if (file.extension() != ".json" || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        if (model_store::canonical_quant_name(file.stem().string()) != canonical) continue;
        if (!fs::remove(file, ec) && ec) {
            return std::unexpected(PackRemovalError{500, "could not remove '" + file.string() + "': " + io_text(ec)});
        }
    }
    if (ec) return std::unexpected(PackRemovalError{500, "could not read '" + dir.string() + "': " + io_text(ec)});
    fs::remove(dir, ec);  // only when empty; other quants of the model stay
    return {};
}

}  // namespace

std::expected<std::vector<model_store::InstalledPack>, PackRemovalError> remove_installed_packs(
    const fs::path& home, const std::string& reference, const std::optional<fs::path>& in_use,
    const std::function<bool()>& let_go) {
    auto lock = model_store::lock_default_selection(home);
    if (!lock) return std::unexpected(PackRemovalError{500, model_store::fmt_default_selection_error(lock.error())});
    auto listing = model_store::list_installed_packs(home);
    if (!listing) return std::unexpected(PackRemovalError{500, listing.error().to_string()});

    std::vector<model_store::InstalledPack> removed;
    std::vector<model_store::InstalledPack> kept;
    for (auto& pack : listing->packs) {
        (pack.pull == reference || pack.model_id == reference ? removed : kept).push_back(pack);
    }
    if (removed.empty()) return std::unexpected(PackRemovalError{404, "model '" + reference + "' is not installed"});
    for (const auto& pack : removed) {
        if (in_use && same_file(pack.path, *in_use) && !let_go()) {
            return std::unexpected(PackRemovalError{409, "server is busy: model '" + pack.pull + "' is transcribing"});
        }
    }
    for (const auto& pack : removed) {
        if (auto r = remove_refs(listing->models_dir, pack); !r) return std::unexpected(r.error());
    }
    std::set<std::string> still_named;
    for (const auto& pack : kept) still_named.insert(pack.sha256);
    for (const auto& pack : removed) {
        if (still_named.contains(pack.sha256)) continue;
        std::error_code ec;
        fs::remove_all(listing->models_dir / "objects" / "sha256" / pack.sha256, ec);
        if (ec) {
            return std::unexpected(PackRemovalError{500, "could not remove the content of '" + pack.pull + "': " + io_text(ec)});
        }
    }
    return removed;
}

void forget_removed_default(const fs::path& home, const std::vector<model_store::InstalledPack>& removed) {
    auto resolution = model_store::resolve_default_model(home);
    if (!resolution) return;  // a damaged selection is reported where it is read, never rewritten
    const auto* missing = std::get_if<model_store::DefaultModelResolution::NotInstalled>(&resolution->kind);
    if (!missing || std::none_of(removed.begin(), removed.end(), [&](const auto& p) { return p.model_id == missing->model; })) {
        return;
    }
    // The packs are gone either way; a default that could not be cleared stays "not installed".
    if (auto cleared = model_store::clear_default_selection(home); !cleared) {
        std::cerr << "models: the removed default stays selected: " << model_store::fmt_default_selection_error(cleared.error())
                  << std::endl;
    }
}

}  // namespace vestral::kernel
