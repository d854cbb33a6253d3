#pragma once
// The media preview's files: only the files of live media grants are served, by their
// percent-encoded absolute path, whole or as one byte range, and only while the path still leads
// to the very file (the same generation of it) that was allowed. A slice carries the file it
// opened, so what is read is what was checked.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "common/unique_fd.h"
#include "packs/strong_file_identity.h"

namespace vestral::platform {

// The largest part one range reply carries; players ask again for the rest.
inline constexpr std::uint64_t kMaxAssetSlice = 8ull << 20;
// The most slices whose files are open at once: each reply holds its file until it is sent, and
// a page asking for a granted file thousands of times would take every descriptor the process
// has. A player needs one or two.
inline constexpr std::size_t kMaxOpenAssetSlices = 16;

struct AssetSlice {
    // 200 whole file, 206 one range, 404 not served, 416 range past the end, 503 too many open
    int status = 404;
    std::shared_ptr<const UniqueFd> file;  // for 200 and 206; counts as open while any copy lives
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t size = 0;
    std::string content_type;
    std::string content_range;  // for 206 and 416
};

class MediaAssets {
public:
    // `file` is a grant's canonical path, taken as it is: resolved again, a folder on it swapped
    // for a link since would allow the file the link leads to.
    void allow(const std::filesystem::path& file);
    void forbid(const std::filesystem::path& file);

    // `encoded_path` is the percent-encoded absolute path; `range` the request's Range header.
    AssetSlice slice(std::string_view encoded_path, std::string_view range) const;

    // Whether `file` is a live grant's file, by its canonical path.
    bool serves(const std::filesystem::path& file) const;

private:
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, ggml_runtime::StrongFileIdentity> files_;
    // Shared with the slices' files, which may outlive the assets.
    std::shared_ptr<std::atomic<std::size_t>> open_slices_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// `length` bytes of the slice's file from `offset`; where the file has since been cut short the
// rest reads as zeros, so a reply always carries the length it announced.
std::expected<std::string, IoError> read_slice_part(const AssetSlice& slice, std::uint64_t offset, std::uint64_t length);
// The bytes of a 200 or 206 slice.
std::expected<std::string, IoError> read_slice(const AssetSlice& slice);

}  // namespace vestral::platform
