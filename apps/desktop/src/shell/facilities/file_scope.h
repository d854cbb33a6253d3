#pragma once
// The paths the file facility may reach: it starts empty and grows only by what the user picked
// or named in the shell's open and save dialogs. Entries and asked paths are compared after
// symbolic links are resolved, so a link inside a picked folder cannot lead outside it.
// A picked folder lends its visible entries only, and takes new files but replaces none: an
// existing file is rewritten only where the user named that file, so a page cannot rewrite a
// script or a hidden startup file (".profile") in a folder picked for transcripts.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::platform {

// What the page means to do with a path.
enum class FileAccess : unsigned char { Read, Replace, CreateNew };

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

    // The resolved path to use for `path` when the scope admits that access to it, else
    // "forbidden path: {path}". Relative paths are always refused.
    std::expected<std::filesystem::path, std::string> resolve(std::string_view path,
                                                              FileAccess access = FileAccess::Read) const;

private:
    struct Entry {
        std::filesystem::path path;
        enum class Kind : unsigned char { File, Directory, Tree, NewFiles } kind;
        // For NewFiles: the file whose folder it is, and the extensions of the files it takes.
        std::filesystem::path beside = {};
        std::vector<std::string> extensions = {};
    };
    void add(std::optional<std::filesystem::path> path, Entry::Kind kind);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

std::string forbidden_path_text(std::string_view path);

// Whether `inner` is `outer` or lies below it, component by component (both already resolved).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace vestral::platform
