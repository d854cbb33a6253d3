#pragma once
// "plugin:fs|…": reading a file, reading file status and writing a text file, each only inside
// the run-time file scope.
//   read_file {path}              -> the bytes as an array of numbers (at most kPageReadFileBytes)
//   stat {path}                   -> {isFile, isDirectory, isSymlink, size, mtime, atime, birthtime,
//                                     readonly, fileAttributes, dev, ino, mode, nlink, uid, gid, rdev,
//                                     blksize, blocks} (times in ms since the epoch, or null)
//   write_text_file {path, data, createNew?}
//                                 -> null; the text replaces the file's content, or with createNew
//                                    is written only where nothing exists ("File exists" otherwise)
// The base-folder option of other shells is not offered: paths are absolute.
#include <cstdint>

#include "shell/facilities/facility.h"
#include "shell/facilities/file_scope.h"

namespace vestral::platform {

// The most of one file a page reads: the answer spells each byte as a number, four to five times
// its size, and the page's files (a hot-word list) are small, while its grants also cover media.
inline constexpr std::uint64_t kPageReadFileBytes = 16u << 20;

class FsFacility final : public Facility {
public:
    explicit FsFacility(const FileScope& scope) : scope_(scope) {}
    void handle(std::string_view command, manifest::UrlScope scope, dispatch::Invoke& invoke) override;

private:
    const FileScope& scope_;
};

}  // namespace vestral::platform
