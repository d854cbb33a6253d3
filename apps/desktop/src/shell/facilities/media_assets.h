#pragma once
// The media preview's files: only the files of live media grants are served, by their
// percent-encoded absolute path, whole or as one byte range.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace vestral::platform {

// The largest part one range reply carries; players ask again for the rest.
inline constexpr std::uint64_t kMaxAssetSlice = 8ull << 20;

struct AssetSlice {
    int status = 404;  // 200 whole file, 206 one range, 404 not served, 416 range past the end
    std::filesystem::path file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t size = 0;
    std::string content_type;
    std::string content_range;  // for 206 and 416
};

class MediaAssets {
public:
    void allow(const std::filesystem::path& file);
    void forbid(const std::filesystem::path& file);

    // `encoded_path` is the percent-encoded absolute path; `range` the request's Range header.
    AssetSlice slice(std::string_view encoded_path, std::string_view range) const;

private:
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> files_;
};

// The bytes of a 200 or 206 slice.
std::expected<std::string, IoError> read_slice(const AssetSlice& slice);

}  // namespace vestral::platform
