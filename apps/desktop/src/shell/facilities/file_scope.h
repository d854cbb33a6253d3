#pragma once
// The paths the file facility may reach: it starts empty and grows only by what the user picked
// or named in the shell's open and save dialogs. Entries and asked paths are compared after
// symbolic links are resolved, so a link inside a picked folder cannot lead outside it.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::platform {

class FileScope {
public:
    void allow_file(const std::filesystem::path& path);
    // The folder itself and its entries; with `recursive` everything below it.
    void allow_directory(const std::filesystem::path& path, bool recursive);

    // The resolved path to use for `path` when it lies inside the scope, else
    // "forbidden path: {path}". Relative paths are always refused.
    std::expected<std::filesystem::path, std::string> resolve(std::string_view path) const;

private:
    struct Entry {
        std::filesystem::path path;
        enum class Kind : unsigned char { File, Directory, Tree } kind;
    };
    void add(const std::filesystem::path& path, Entry::Kind kind);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

std::string forbidden_path_text(std::string_view path);

}  // namespace vestral::platform
