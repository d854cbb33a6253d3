/*
 * Walks the reference files below the models directory and turns every one that passes all its
 * checks into a pack whose path is the content object that was checked. One Lister serves one run:
 * it filters model folders first, then the files in each, and gathers accepted packs and issues in
 * its own members until the end, when the packs are sorted and both are handed over. A bad entry
 * costs only itself and leaves an issue, while a folder that exists but cannot be listed ends the
 * run with an error.
 */
#include "model_store/store_listing.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "backend/content_object.h"
#include "backend/portable_path.h"
#include "common/fd_io.h"
#include "common/file_io.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "model_store/content_object_check.h"
#include "model_store/installed_pack_json.h"
#include "config/paths.h"

namespace vestral::model_store {

namespace {

using backend::PullError;
namespace fs = std::filesystem;

// Opens a folder to list; a folder that is not there lists as empty (an invalid descriptor).
std::expected<UniqueFd, IoError> open_listable(int at, const std::string& name, int extra_flags) {
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
    // ENOENT passes with fd still at -1, so a caller has to test valid() before it uses the
    // descriptor.
    if (fd < 0 && errno != ENOENT) return std::unexpected(IoError::last());
    return UniqueFd(fd);
}

// The link itself is examined, so a link to a folder does not count as a folder. A failed fstatat
// also gives false, which makes an entry that has just vanished look like one of the wrong type.
bool is_entry(int dir_fd, const std::string& name, mode_t type) {
    struct stat st {};
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == type;
}

class Lister {
public:
    Lister(fs::path models_dir, ContentCheck check) : models_dir_(std::move(models_dir)), check_(check) {}

    std::expected<InstalledPackListing, PullError> run() {
        const fs::path refs = models_dir_ / "refs";
        // refs itself may be a link; it is followed like a folder.
        auto refs_fd = open_listable(AT_FDCWD, refs.string(), 0);
        if (!refs_fd) return std::unexpected(PullError::pack_file_io(refs, refs_fd.error()));
        if (refs_fd->valid()) {
            auto names = list_directory_names(refs_fd->get());
            if (!names) return std::unexpected(PullError::pack_file_io(refs, names.error()));
            for (const auto& name : *names) {
                // A skipped model folder comes back as success, so an error here is an I/O
                // failure, and it discards whatever was listed before it.
                if (auto r = list_model_dir(refs_fd->get(), refs / name, name); !r) return std::unexpected(r.error());
            }
        }
        std::stable_sort(listed_.begin(), listed_.end(), [](const Listed& a, const Listed& b) {
            return std::tie(a.pack.model_id, a.canonical_quant, a.pack.pull) <
                   std::tie(b.pack.model_id, b.canonical_quant, b.pack.pull);
        });
        // The issues and packs are moved out of the members, so a Lister is good for a single run.
        InstalledPackListing listing{models_dir_, {}, std::move(issues_)};
        for (auto& entry : listed_) listing.packs.push_back(std::move(entry.pack));
        return listing;
    }

private:
    void issue(const fs::path& entry, std::string message) { issues_.push_back({entry, std::move(message)}); }

    // Reports success after noting the issue, which lets the caller's loop go on to the next model
    // folder.
    std::expected<void, PullError> skip_dir(const fs::path& dir, std::string message) {
        issue(dir, std::move(message));
        return {};
    }

    std::expected<void, PullError> list_model_dir(int refs_fd, const fs::path& dir, const std::string& name) {
        constexpr std::string_view kNotRealDir = "model ref directory is not a real directory";
        if (!is_entry(refs_fd, name, S_IFDIR)) return skip_dir(dir, std::string(kNotRealDir));
        if (!is_valid_utf8(name)) return skip_dir(dir, "model ref directory has no UTF-8 name");
        if (auto safe = backend::validate_safe_relative_path("model id", name); !safe) {
            return skip_dir(dir, safe.error());
        }
        // O_NOFOLLOW covers the time between the type check and this open: a folder replaced by a
        // link in between is refused instead of followed.
        auto dir_fd = open_listable(refs_fd, name, O_NOFOLLOW);
        if (!dir_fd) {
            // Swapped for a link or a file since it was checked.
            if (dir_fd.error().code == ELOOP || dir_fd.error().code == ENOTDIR) {
                return skip_dir(dir, std::string(kNotRealDir));
            }
            return std::unexpected(PullError::pack_file_io(dir, dir_fd.error()));
        }
        // A folder removed since its parent was listed is passed over without an issue or an
        // error.
        if (!dir_fd->valid()) return {};
        auto names = list_directory_names(dir_fd->get());
        if (!names) return std::unexpected(PullError::pack_file_io(dir, names.error()));
        for (const auto& file : *names) check_ref(dir_fd->get(), dir / file, name, file);
        return {};
    }

    // Runs the checks from cheap to costly: name and type, JSON text, record, object size, and
    // last the object's bytes. The first failure is noted as the issue for this file and ends its
    // check; the other files of the folder are still looked at.
    void check_ref(int dir_fd, const fs::path& ref, const std::string& dir_name, const std::string& file) {
        const fs::path as_path(file);
        // A file named just ".json" has no extension in std::filesystem terms and is refused here,
        // so the stem taken below is not empty.
        if (as_path.extension() != ".json" || !is_entry(dir_fd, file, S_IFREG)) {
            return issue(ref, "model ref is not a regular JSON file");
        }
        // Only the last extension is cut off: "a.b.json" gives the quant name "a.b".
        const std::string stem = as_path.stem().native();
        if (!is_valid_utf8(stem)) return issue(ref, "model ref has no UTF-8 quant name");
        if (auto safe = backend::validate_safe_relative_path("quant", stem); !safe) return issue(ref, safe.error());

        // O_NONBLOCK: an entry swapped for a FIFO since the check must not hang the listing.
        UniqueFd fd(::openat(dir_fd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) return issue(ref, IoError::last().to_string());
        auto text = read_regular_fd(fd.get(), kStoredDocumentMaxBytes);
        if (!text) return issue(ref, text.error().to_string());
        auto pack = parse_installed_pack(*text);
        if (!pack) return issue(ref, "invalid model ref JSON: " + pack.error());
        // Has to come before the object lookup, because the record's sha256 is used there to find
        // the object and must be known to be a well-formed digest.
        if (auto problem = record_problem(*pack, dir_name, stem)) return issue(ref, *problem);

        auto size = checked_content_object_size(models_dir_, pack->sha256);
        if (!size) return issue(ref, size.error());
        if (*size != pack->size_bytes) return issue(ref, "content-addressed object size does not match ref");
        if (check_ == ContentCheck::Digest) {
            if (auto wrong = content_digest_issue(models_dir_, *pack)) return issue(ref, std::move(*wrong));
        }

        std::string canonical = canonical_quant_name(pack->quant);
        // The first reference met for a model id and canonical quant wins, and a later one is
        // dropped without an issue. The key is entered only after all checks, so a broken
        // reference cannot keep a good one with the same key out of the list.
        if (!seen_.insert({pack->model_id, canonical}).second) return;
        // The kernel is only ever pointed at the object checked above, whatever the ref says.
        pack->path = (models_dir_ / backend::content_object_relative_path(pack->sha256)).string();
        listed_.push_back({std::move(canonical), std::move(*pack)});
    }

    // Gives the first reason why a parsed record cannot stand for the file it was read from, or
    // nothing when it can. It looks at the record and the two names only, not at the disk.
    static std::optional<std::string> record_problem(const InstalledPack& pack, const std::string& dir_name,
                                                     const std::string& stem) {
        for (auto [label, value] : {std::pair<std::string_view, const std::string&>{"model id", pack.model_id},
                                    {"quant", pack.quant},
                                    {"filename", pack.filename}}) {
            if (auto safe = backend::validate_safe_relative_path(label, value); !safe) return safe.error();
        }
        if (auto digest = backend::parse_sha256_hex_digest("sha256", pack.sha256); !digest) return digest.error();
        // A relative path may have several parts; a filename has to be a single one, so both kinds
        // of separator are refused.
        if (pack.filename.find_first_of("/\\") != std::string::npos) {
            return "filename must not contain a path separator";
        }
        if (pack.model_id != dir_name) return "model id does not match its ref directory";
        // Packs are chosen by their pull: one that names another model would answer for it.
        const std::string_view suffix = std::string_view(pack.pull).substr(std::min(pack.pull.size(), pack.model_id.size() + 1));
        // The start of the suffix is capped at the pull's length because substr throws beyond it.
        // For model id "abc", pull "abc:q4" gives start 4 and suffix "q4"; pull "ab" gives start 2
        // and an empty suffix, and is refused by the prefix test.
        if (!pack.pull.starts_with(pack.model_id + ":") || !backend::validate_safe_relative_path("pull", suffix) ||
            suffix.find_first_of(":/\\") != std::string_view::npos) {
            return "pull must be '<model id>:<suffix>'";
        }
        // Both sides are made canonical first, so spellings that canonical_quant_name treats alike
        // match, whereas the model id above must match exactly.
        if (canonical_quant_name(pack.quant) != canonical_quant_name(stem)) {
            return "quant does not match its ref filename";
        }
        return std::nullopt;
    }

    fs::path models_dir_;
    ContentCheck check_;
    struct Listed {
        std::string canonical_quant;
        InstalledPack pack;
    };
    std::vector<Listed> listed_;
    // Pairs of model id and canonical quant already in listed_.
    std::set<std::pair<std::string, std::string>> seen_;
    std::vector<InstalledPackIssue> issues_;
};

}  // namespace

std::expected<InstalledPackListing, PullError> list_installed_packs(const std::filesystem::path& home, ContentCheck check) {
    return Lister(config::resolve_models_dir_for_home(home), check).run();
}

// Keeps the packs and drops the issues and the models directory.
std::vector<InstalledPack> into_installed_packs(InstalledPackListing listing) { return std::move(listing.packs); }

std::optional<std::string> content_digest_issue(const std::filesystem::path& models_dir, const InstalledPack& pack) {
    auto digest = content_object_sha256(models_dir, pack.sha256, pack.size_bytes);
    // Hex case is ignored since the record may spell its digest either way. A digest that could
    // not be obtained ends in the same message as one that differs.
    if (digest && equals_ignore_ascii_case(*digest, pack.sha256)) return std::nullopt;
    return std::string("content-addressed object does not match its sha256");
}

}  // namespace vestral::model_store
