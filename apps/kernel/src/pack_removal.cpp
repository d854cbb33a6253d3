#include "pack_removal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "common/log_redaction.h"
#include "common/text.h"
#include "config/paths.h"
#include "model_store/default_resolution.h"
#include "model_store/selection_commit.h"
#include "model_store/selection_lock.h"
#include "model_store/store_files.h"
#include "model_store/store_listing.h"
#include "pack_import/dead_writer_files.h"
#include "router.h"

namespace vestral::kernel {
namespace fs = std::filesystem;

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

namespace {

std::string io_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

// The removed packs' files, each moved to a name of its own at the top of the store until the
// removal is sure to go through: then deleted, else each put back where it was, so that a removal
// is all or none. A rename makes no new file or folder, so this works on a disk too full for one,
// which is when a removal is most wanted.
class SetAside {
public:
    explicit SetAside(const fs::path& models_dir) : models_dir_(models_dir) {}

    // Named after this process, so the sweep at a kernel's start removes what a removal cut short
    // by a crash left, and only that. The sweeps spare what this process set aside, so what an
    // earlier removal here could not delete would hold its disk space until a restart: each
    // removal tries again. Removals take the selection lock, so none of it is in use then.
    static void remove_earlier(const fs::path& models_dir) {
        const std::string prefix = "." + std::string(kBase) + ".";
        std::error_code ec;
        for (fs::directory_iterator it(models_dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with(prefix) || pack_import::temporary_file_writer_pid(name) != ::getpid()) continue;
            const std::error_code removal = pack_import::remove_file_or_folder_tree(it->path());
            if (removal) log_redaction::write_log_line("models: '" + it->path().string() + "' is still left behind: " +
                                                       io_text(removal));
        }
    }

    std::expected<void, std::string> take(const fs::path& path) {
        const fs::path held = models_dir_ / pack_import::temporary_file_name(kBase, ++counter);
        std::error_code ec;
        fs::rename(path, held, ec);
        if (ec) return std::unexpected("could not move '" + path.string() + "' aside: " + io_text(ec));
        taken_.push_back({path, held});
        return {};
    }

    void put_back() {
        std::error_code ec;
        for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
            fs::rename(it->held, it->from, ec);
            if (ec) log_redaction::write_log_line("models: could not put '" + it->from.string() + "' back: " + io_text(ec));
        }
        taken_.clear();
    }

    // The removal went through: what was taken goes.
    void discard() {
        for (const Taken& taken : taken_) {
            const std::error_code ec = pack_import::remove_file_or_folder_tree(taken.held);
            if (ec) log_redaction::write_log_line("models: removed packs left '" + taken.held.string() + "' behind: " +
                                                  io_text(ec));
        }
        taken_.clear();
    }

private:
    struct Taken {
        fs::path from;
        fs::path held;
    };
    static constexpr std::string_view kBase = pack_import::kRemovalBase;
    static inline std::atomic<std::uint64_t> counter = 0;
    fs::path models_dir_;
    std::vector<Taken> taken_;
};

// Reference files of `pack`: refs/<model id>/<quant>.json whose quant names the same canonical quant.
std::expected<void, std::string> set_refs_aside(const fs::path& models_dir, const model_store::InstalledPack& pack, SetAside& aside) {
    const fs::path dir = models_dir / "refs" / pack.model_id;
    const std::string canonical = model_store::canonical_quant_name(pack.quant);
    std::error_code ec;
    std::vector<fs::path> refs;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const fs::path& file = entry.path();
        if (file.extension() != ".json" || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
        if (model_store::canonical_quant_name(file.stem().string()) == canonical) refs.push_back(file);
    }
    if (ec) return std::unexpected("could not read '" + dir.string() + "': " + io_text(ec));
    for (const fs::path& file : refs) {
        if (auto taken = aside.take(file); !taken) return taken;
    }
    return {};
}

// Everything the removal of `removed` takes, set aside: their references (each file of their
// quants, also one the listing passed over for another spelling of the quant), then each content
// object those references named that no pack in `kept`, nor any reference left, names.
std::expected<void, std::string> set_packs_aside(const fs::path& models_dir, const std::vector<model_store::InstalledPack>& removed,
                                                 const std::vector<model_store::InstalledPack>& kept, SetAside& aside) {
    const auto named_before = model_store::digests_named_by_references(models_dir);
    for (const auto& pack : removed) {
        if (auto taken = set_refs_aside(models_dir, pack, aside); !taken) return taken;
    }
    const auto named_after = model_store::digests_named_by_references(models_dir);
    std::set<std::string> still_named;
    for (const auto& pack : kept) still_named.insert(to_ascii_lower(pack.sha256));
    // Digests as written name the folders; unless every reference could be read, only the removed
    // packs' own objects are candidates.
    std::set<std::string> candidates;
    for (const auto& pack : removed) candidates.insert(pack.sha256);
    if (named_before && named_after) {
        for (const auto& digest : *named_after) still_named.insert(to_ascii_lower(digest));
        candidates.insert(named_before->begin(), named_before->end());
    }
    for (const std::string& digest : candidates) {
        const fs::path object = models_dir / "objects" / "sha256" / digest;
        std::error_code ec;
        if (still_named.contains(to_ascii_lower(digest)) || !fs::is_directory(fs::symlink_status(object, ec))) continue;
        still_named.insert(to_ascii_lower(digest));
        if (auto taken = aside.take(object); !taken) return taken;
    }
    return {};
}

}  // namespace

std::expected<std::vector<model_store::InstalledPack>, PackRemovalError> remove_installed_packs(
    const fs::path& home, const std::string& reference, const std::optional<fs::path>& in_use,
    const std::function<bool()>& let_go) {
    auto lock = model_store::lock_default_selection(home);
    if (!lock) return std::unexpected(PackRemovalError{selection_failure_status(lock.error()), selection_failure_text(home, lock.error())});
    auto listing = model_store::list_installed_packs(home);
    if (!listing) return std::unexpected(PackRemovalError{500, listing.error().to_string()});
    SetAside::remove_earlier(listing->models_dir);

    std::vector<model_store::InstalledPack> removed;
    std::vector<model_store::InstalledPack> kept;
    for (auto& pack : listing->packs) {
        (pack.pull == reference || pack.model_id == reference ? removed : kept).push_back(pack);
    }
    if (removed.empty()) return std::unexpected(PackRemovalError{404, "model '" + reference + "' is not installed"});
    // Found before its file is moved: the served pack is told apart by its file.
    auto served = std::find_if(removed.begin(), removed.end(), [&](const auto& pack) { return in_use && same_file(pack.path, *in_use); });
    SetAside aside(listing->models_dir);
    if (auto taken = set_packs_aside(listing->models_dir, removed, kept, aside); !taken) {
        aside.put_back();
        return std::unexpected(PackRemovalError{500, "could not remove model '" + reference + "': " + taken.error() +
                                                         ". Nothing was removed; make sure the models folder can be written to, then try again."});
    }
    if (served != removed.end() && !let_go()) {
        aside.put_back();
        return std::unexpected(PackRemovalError{409, "server is busy: model '" + served->pull + "' is transcribing"});
    }
    aside.discard();
    for (const auto& pack : removed) {
        std::error_code ec;
        fs::remove(listing->models_dir / "refs" / pack.model_id, ec);  // only when empty; other quants of the model stay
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
        log_redaction::write_log_line((cleared.error().restore ? "models: the removed default was cleared, config.json still names it: "
                                                               : "models: the removed default stays selected: ") +
                                      cleared.error().to_string());
    }
}

}  // namespace vestral::kernel
