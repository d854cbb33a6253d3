/*
 * Walks the refs and objects trees of a model store to list its files, to find the digests its
 * references name, and to delete unreferenced objects and emptied folders. Entries are judged
 * without following links, so a linked folder or file is skipped; only the refs folder itself may
 * be a link, and only when digests are gathered. Listing and gathering stop at the first read
 * error, while the removals treat an error as a reason to leave things in place.
 */
#include "model_store/store_files.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "common/file_io.h"
#include "common/io_error.h"
#include "common/text.h"

namespace vestral::model_store {
namespace fs = std::filesystem;

namespace {

std::string store_os_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).to_string(); }

// symlink_status describes the link and not its target, so a link to a folder answers false, as
// does a missing or unreadable path.
bool is_real_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

bool is_plain_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Accepts upper-case digits too; callers that compare digests lower-case them first.
bool is_hex_digest(const std::string& name) {
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The entries of a real folder in listing order; none when it is missing or is a link.
std::expected<std::vector<fs::path>, std::string> entries_of(const fs::path& folder) {
    std::vector<fs::path> out;
    if (!is_real_folder(folder)) return out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected("Could not read '" + folder.string() + "': " + store_os_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected("Could not read directory entry: " + store_os_text(ec));
        out.push_back(it->path());
    }
    // A failed increment makes the iterator equal to the end and so leaves the loop; without this
    // check a partial list would pass for a complete one.
    if (ec) return std::unexpected("Could not read directory entry: " + store_os_text(ec));
    return out;
}

std::expected<void, std::string> add_file(const fs::path& path, std::vector<StoreFile>& files) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected("Could not read directory entry: " + store_os_text(ec));
    files.push_back({path, size});
    return {};
}

// The real sub-folders of a real folder.
std::vector<fs::path> real_folders_in(const fs::path& folder) {
    std::vector<fs::path> out;
    // A failed listing yields no folders, so cleanup built on it skips them instead of stopping.
    if (auto entries = entries_of(folder)) {
        std::copy_if(entries->begin(), entries->end(), std::back_inserter(out), is_real_folder);
    }
    return out;
}

}  // namespace

std::expected<std::vector<StoreFile>, std::string> collect_store_files(const fs::path& models_dir) {
    std::vector<StoreFile> files;
    auto models = entries_of(models_dir / "refs");
    if (!models) return std::unexpected(models.error());
    for (const auto& model : *models) {
        auto refs = entries_of(model);
        if (!refs) return std::unexpected(refs.error());
        for (const auto& ref : *refs) {
            if (ref.extension() != ".json" || !is_plain_file(ref)) continue;
            if (auto added = add_file(ref, files); !added) return std::unexpected(added.error());
        }
    }
    // Every folder on the way is real: a link named "objects" is not followed.
    const fs::path objects = models_dir / "objects";
    // Starts as a successful empty list, so a store without an objects folder still answers with
    // its references.
    std::expected<std::vector<fs::path>, std::string> digests = std::vector<fs::path>{};
    if (is_real_folder(objects)) digests = entries_of(objects / "sha256");
    if (!digests) return std::unexpected(digests.error());
    for (const auto& digest : *digests) {
        const fs::path content = digest / "content";
        // A digest folder without a content file is passed over, not reported as an error.
        if (!is_hex_digest(digest.filename().string()) || !is_real_folder(digest) || !is_plain_file(content)) continue;
        if (auto added = add_file(content, files); !added) return std::unexpected(added.error());
    }
    return files;
}

std::expected<std::set<std::string>, std::string> digests_named_by_references(const fs::path& models_dir) {
    std::set<std::string> named;
    // Followed when it is a link, as the listing follows it.
    const fs::path refs = models_dir / "refs";
    std::error_code ec;
    if (!fs::exists(refs, ec)) return named;
    fs::directory_iterator it(refs, ec);
    if (ec) return std::unexpected("Could not read '" + refs.string() + "': " + store_os_text(ec));
    std::vector<fs::path> models;
    for (; it != fs::directory_iterator(); it.increment(ec)) models.push_back(it->path());
    // Checked before the names are used, since an error ends the loop just as the last entry does.
    if (ec) return std::unexpected("Could not read directory entry: " + store_os_text(ec));
    std::erase_if(models, [](const fs::path& model) { return !is_real_folder(model); });
    for (const auto& model : models) {
        auto refs_of_model = entries_of(model);
        if (!refs_of_model) return std::unexpected(refs_of_model.error());
        for (const auto& ref : *refs_of_model) {
            if (ref.extension() != ".json" || !is_plain_file(ref)) continue;
            auto text = read_file(ref);
            if (!text && text.error().is_not_found()) continue;  // gone since: it names nothing
            if (!text) return std::unexpected("Could not read '" + ref.string() + "': " + text.error().to_string());
            // The text is scanned for runs of hex digits, not parsed, so a reference that is no
            // longer valid JSON still protects the digest in it.
            std::size_t run = 0;
            // Goes one step past the last byte to close a run that reaches the end of the text. A
            // digest at bytes 10 to 73 is closed at i = 74 with run = 64, giving substr(10, 64); a
            // run of 65 digits is not taken.
            for (std::size_t i = 0; i <= text->size(); ++i) {
                if (i < text->size() && std::isxdigit(static_cast<unsigned char>((*text)[i])) != 0) {
                    ++run;
                    continue;
                }
                if (run == 64) named.insert(text->substr(i - run, run));
                run = 0;
            }
        }
    }
    return named;
}

// Entries of `kept` must be lower case, because they are compared with the lower-cased folder
// name. The result counts the digest folders that are really gone.
std::size_t remove_unreferenced_objects(const fs::path& models_dir, const std::set<std::string>& kept) {
    auto named = digests_named_by_references(models_dir);
    // Without the full set of named digests no object can be called unreferenced, so one
    // unreadable reference stops the whole removal.
    if (!named) return 0;
    std::set<std::string> still_named;
    for (const auto& digest : *named) still_named.insert(to_ascii_lower(digest));
    const fs::path objects = models_dir / "objects";
    if (!is_real_folder(objects)) return 0;
    std::size_t removed = 0;
    for (const auto& folder : real_folders_in(objects / "sha256")) {
        const std::string digest = to_ascii_lower(folder.filename().string());
        if (!is_hex_digest(digest) || kept.contains(digest) || still_named.contains(digest)) continue;
        auto entries = entries_of(folder);
        const auto own = [](const fs::path& entry) {
            return (entry.filename() == "content" || entry.filename() == kContentDigestRecordName) && is_plain_file(entry);
        };
        // Decided before the first deletion: a folder holding anything else, even a link named
        // "content", is left whole. An empty folder passes and is removed.
        if (!entries || !std::all_of(entries->begin(), entries->end(), own)) continue;
        std::error_code ec;
        // The record goes before the content, so an interruption between the two leaves content
        // without a record, not the reverse.
        fs::remove(folder / kContentDigestRecordName, ec);
        fs::remove(folder / "content", ec);
        if (fs::remove(folder, ec)) ++removed;
    }
    return removed;
}

std::vector<fs::path> store_folders(const fs::path& models_dir) {
    const fs::path refs = models_dir / "refs";
    const fs::path objects = models_dir / "objects";
    // Children are listed before their parents, so a caller removing in this order can empty a
    // parent before reaching it. models_dir itself is not in the list.
    std::vector<fs::path> folders = real_folders_in(refs);
    folders.push_back(refs);
    if (is_real_folder(objects)) {
        std::vector<fs::path> digests = real_folders_in(objects / "sha256");
        folders.insert(folders.end(), digests.begin(), digests.end());
        folders.push_back(objects / "sha256");
        folders.push_back(objects);
    }
    // refs was added untested, so a missing or linked one is dropped here.
    std::erase_if(folders, [](const fs::path& folder) { return !is_real_folder(folder); });
    return folders;
}

void remove_empty_store_folders(const fs::path& models_dir) {
    const fs::path digests = models_dir / "objects" / "sha256";
    std::error_code ec;
    for (const auto& folder : store_folders(models_dir)) {
        if (!is_real_folder(folder)) continue;
        // A digest record vouches for nothing once its object is gone (moved to another folder).
        if (folder.parent_path() == digests && !fs::exists(fs::symlink_status(folder / "content", ec))) {
            fs::remove(folder / kContentDigestRecordName, ec);
        }
        // A folder that still holds something makes the call fail; the error is ignored and the
        // folder stays, as do its parents.
        fs::remove(folder, ec);  // only succeeds when empty
    }
}

}  // namespace vestral::model_store
