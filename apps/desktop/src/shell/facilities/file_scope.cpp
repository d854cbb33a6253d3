/*
 * Keeps the list of granted paths and decides whether an asked path falls under one of them. The
 * allow methods append entries under the mutex, either after resolving links or, for a path the
 * caller already resolved, as given. resolve brings the asked path to the same form before
 * comparing, then walks the entries until one admits the requested access. An asked path that
 * cannot be resolved is refused, and a grant that cannot be resolved is dropped without a word.
 */
#include "shell/facilities/file_scope.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/safe_path.h"

namespace vestral::platform {

namespace {

// A path the caller resolved and checked: resolved again, a folder on it swapped for a link
// since would let in what the link leads to.
std::optional<std::filesystem::path> as_given(const std::filesystem::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    // Folds "." and ".." by text alone, without asking the disk: "/a/b/../c.txt" becomes
    // "/a/c.txt".
    return path.lexically_normal();
}

// Hidden files (startup scripts, settings) are never planted beside a granted file.
bool takes_new_file(const std::filesystem::path& file, const std::vector<std::string>& extensions) {
    const std::string name = file.filename().string();
    return !name.starts_with('.') && std::any_of(extensions.begin(), extensions.end(), [&](const std::string& extension) {
        // The size test asks for at least one character before the dot: with "txt", "a.txt" has 5
        // characters against 4 and passes. Case counts, so "a.TXT" does not match "txt".
        return name.size() > extension.size() + 1 && name.ends_with("." + extension);
    });
}

// Whether `inner`, resolved and within `folder`, is reached through no hidden entry of it.
bool visible_below(const std::filesystem::path& inner, const std::filesystem::path& folder) {
    // A path equal to the folder gives ".", which the test below lets through. Hidden folders
    // above the granted one do not count, since only the part below it is looked at.
    const std::filesystem::path below = inner.lexically_relative(folder);
    return std::none_of(below.begin(), below.end(), [](const std::filesystem::path& part) {
        return part != "." && part.native().starts_with('.');
    });
}

}  // namespace

bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Compares whole components, so "/a/b" holds "/a/b/c" but not "/a/bc". Running out of outer
    // components first means inside or equal.
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

std::string forbidden_path_text(std::string_view path) { return fmt::format("forbidden path: {}", path); }

void FileScope::add(std::optional<std::filesystem::path> path, Entry::Kind kind) {
    if (!path) return;
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(*path), kind});
}

void FileScope::allow_file(const std::filesystem::path& path) { add(resolve_as_far_as_exists(path), Entry::Kind::File); }

void FileScope::allow_checked_file(const std::filesystem::path& canonical) { add(as_given(canonical), Entry::Kind::File); }

void FileScope::allow_directory(const std::filesystem::path& path, bool recursive) {
    add(resolve_as_far_as_exists(path), recursive ? Entry::Kind::Tree : Entry::Kind::Directory);
}

void FileScope::allow_new_files_beside(const std::filesystem::path& file, std::vector<std::string> extensions) {
    auto r = as_given(file);
    if (!r) return;
    std::lock_guard lock(mutex_);
    // One entry for each file: a repeated grant keeps the extensions of the first and ignores the
    // new ones.
    bool held = std::any_of(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.kind == Entry::Kind::NewFiles && e.beside == *r; });
    if (!held) entries_.push_back({r->parent_path(), Entry::Kind::NewFiles, *r, std::move(extensions)});
}

void FileScope::forbid_new_files_beside(const std::filesystem::path& file) {
    auto r = as_given(file);
    if (!r) return;
    std::lock_guard lock(mutex_);
    // Matches on the file, not on its folder, so another file's grant in the same folder stays.
    std::erase_if(entries_, [&](const Entry& e) { return e.kind == Entry::Kind::NewFiles && e.beside == *r; });
}

std::expected<std::filesystem::path, std::string> FileScope::resolve(std::string_view path, FileAccess access) const {
    auto r = resolve_as_far_as_exists(std::filesystem::path(path));
    if (r) {
        // Folders lend entries to read and names to create, never a file to replace.
        const bool by_folder = access != FileAccess::Replace;
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_) {
            bool inside = false;
            switch (e.kind) {
                case Entry::Kind::File: inside = *r == e.path; break;
                case Entry::Kind::Directory:
                    // Comparing the parent admits direct entries only: for "/d", "/d/a.txt" is in
                    // and "/d/sub/a.txt" is out. The folder itself is in too, so its status can be
                    // asked.
                    inside = by_folder && (*r == e.path || r->parent_path() == e.path) && visible_below(*r, e.path);
                    break;
                case Entry::Kind::Tree: inside = by_folder && is_within(*r, e.path) && visible_below(*r, e.path); break;
                case Entry::Kind::NewFiles:
                    inside = access == FileAccess::CreateNew && r->parent_path() == e.path && takes_new_file(*r, e.extensions);
                    break;
            }
            // Hands back the resolved path, so the caller works on the path that was judged and
            // not on the spelling it was given.
            if (inside) return *r;
        }
    }
    return std::unexpected(forbidden_path_text(path));
}

}  // namespace vestral::platform
