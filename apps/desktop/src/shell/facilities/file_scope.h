#pragma once
// The paths the file facility may reach: it starts empty and grows only by what the user picked
// or named in the shell's open and save dialogs. Entries and asked paths are compared after
// symbolic links are resolved, so a link inside a picked folder cannot lead outside it.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::platform {

class FileScope {
public:
    void allow_file(const std::filesystem::path& path);
    // A file whose path the caller resolved and checked (a dropped file's), taken as it is.
    void allow_checked_file(const std::filesystem::path& canonical);
    // The folder itself and its entries; with `recursive` everything below it.
    void allow_directory(const std::filesystem::path& path, bool recursive);

    // New files may be created beside `file` (create-new writes only) until it is forbidden again,
    // when their names end in "." and one of `extensions` and do not start with a dot. `file` is
    // a media grant's canonical path and is taken as it is.
    void allow_new_files_beside(const std::filesystem::path& file, std::vector<std::string> extensions);
    void forbid_new_files_beside(const std::filesystem::path& file);

    // The resolved path to use for `path` when it lies inside the scope, else
    // "forbidden path: {path}". Relative paths are always refused.
    std::expected<std::filesystem::path, std::string> resolve(std::string_view path) const;
    // The same for a write that only ever creates a new file.
    std::expected<std::filesystem::path, std::string> resolve_new_file(std::string_view path) const;

private:
    struct Entry {
        std::filesystem::path path;
        enum class Kind : unsigned char { File, Directory, Tree, NewFiles } kind;
        // For NewFiles: the file whose folder it is, and the extensions of the files it takes.
        std::filesystem::path beside = {};
        std::vector<std::string> extensions = {};
    };
    void add(std::optional<std::filesystem::path> path, Entry::Kind kind);
    std::expected<std::filesystem::path, std::string> find(std::string_view path, bool new_file) const;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

std::string forbidden_path_text(std::string_view path);

// Whether `inner` is `outer` or lies below it, component by component (both already resolved).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace vestral::platform
