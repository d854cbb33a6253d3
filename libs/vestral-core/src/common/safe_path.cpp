/*
 * Opens paths one segment at a time, each from the descriptor of the folder before it, so a link
 * swapped in on the way fails the open. open_resolved_path only rewrites an absolute path as one
 * relative to "/" and leaves the walk to open_beneath. resolve_as_far_as_exists produces the kind
 * of link-free absolute path it takes.
 */
#include "common/safe_path.h"

#include <fcntl.h>

#include <string>
#include <vector>

namespace vestral {

bool is_plain_path_segment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    return segment.find('/') == std::string_view::npos && segment.find('\0') == std::string_view::npos;
}

std::expected<UniqueFd, IoError> open_beneath(const std::filesystem::path& root,
                                              const std::filesystem::path& relative, int flags) {
    // Every segment is checked before the first open, so a refused path touches nothing on disk.
    std::vector<std::string> segments;
    if (relative.is_absolute()) return std::unexpected(IoError::other("path is not relative"));
    for (const auto& part : relative) {
        std::string seg = part.string();
        if (!is_plain_path_segment(seg)) {
            return std::unexpected(IoError::other("path segment '" + seg + "' is not allowed"));
        }
        segments.push_back(std::move(seg));
    }
    int raw = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return std::unexpected(IoError::last());
    UniqueFd dir(raw);
    // An empty path yields the root folder itself, opened read-only whatever `flags` holds.
    if (segments.empty()) return dir;
    // O_PATH: passing through a folder takes only search permission, as it does by name.
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        raw = ::openat(dir.get(), segments[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (raw < 0) return std::unexpected(IoError::last());
        dir.reset(raw);
    }
    // The mode counts only when `flags` asks to create the file.
    raw = ::openat(dir.get(), segments.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (raw < 0) return std::unexpected(IoError::last());
    return UniqueFd(raw);
}

std::expected<UniqueFd, IoError> open_resolved_path(const std::filesystem::path& resolved, int flags) {
    if (!resolved.is_absolute()) return std::unexpected(IoError::other("path is not absolute"));
    std::filesystem::path relative = resolved.relative_path();
    // "/a/b/" gives "a/b/", whose last element is empty and would be refused as a segment; the
    // parent path "a/b" drops it and O_DIRECTORY keeps its meaning.
    if (!relative.empty() && relative.filename().empty()) {
        relative = relative.parent_path();
        flags |= O_DIRECTORY;
    }
    return open_beneath("/", relative, flags);
}

std::optional<std::filesystem::path> resolve_as_far_as_exists(const std::filesystem::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    // The system reads a path only up to a NUL, the lexical reading past it: such a path is none.
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    // Normalizing first makes "/a/link/../b" into "/a/b" before the link could be followed.
    std::filesystem::path out = std::filesystem::weakly_canonical(path.lexically_normal(), ec);
    if (ec) return std::nullopt;
    return out;
}

}  // namespace vestral
