#pragma once
// Downloading one catalog pack into a staging file over HTTPS: resumed with Range after a drop or
// a pause, restarted from zero when the server's copy changed, hashed while it is written, and
// accepted only with the catalog's exact size and SHA-256.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/catalog_files.h"
#include "backend/pull_error.h"

namespace vestral::kernel {

struct PackDownloadTarget {
    std::string url;
    uint64_t size_bytes = 0;
    std::string sha256;  // lower-case hex
};

enum class PullControl : int { Run = 0, Cancel = 1, Pause = 2 };

struct PackDownloadOptions {
    std::optional<std::filesystem::path> ca_file;  // the system roots when absent
    std::optional<std::string> connect_to;         // "HOST:PORT:TO-HOST:TO-PORT", for tests
    const std::atomic<PullControl>* control = nullptr;
    std::function<void(uint64_t bytes_done)> progress;
    int max_resumes = 5;  // dropped connections resumed in one call
    // Told when the server's copy could not be continued and the download started over.
    std::function<void(const backend::PullError&)> note;
    // Keeps the ETag of the staging file's copy in `<staging>.etag` too, so a later run (after a
    // kill or a restart) continues the same bytes; removed with the staging file.
    bool resumable_across_runs = false;
    // The user's model-hosting token, for gated models: sent only to the model-hosting host
    // itself, never to a mirror or to a host a redirect leads to.
    std::optional<std::string> hosting_token;
};

// What a staging file holds between calls: its bytes so far belong to the copy that had this ETag.
struct PartialDownload {
    std::optional<std::string> etag;
};

// Which of a pack's locations the home's download source allows: a model pack's pinned source
// only its own, an accelerator pack file's every one with the source's first.
enum class LocationRule { ModelPack, AcceleratorFile };

// A pack's locations in the order the home's configured download source gives; refused when the
// configuration cannot be read or the rule leaves none of them.
std::expected<std::vector<std::string>, backend::PullError> configured_locations(
    const std::filesystem::path& home, std::string_view pull, const std::string& url,
    std::span<const catalog::CatalogMirror> mirrors, LocationRule rule);

// download_pack from each of `locations` in turn (the target's url is not used) with the same
// staging file: one that is not https, cannot be reached, answers an error or never continues its
// copy hands the staged bytes to the next, one whose bytes fail the size or digest check leaves the
// next none, and each is told on standard error.
std::expected<void, backend::PullError> download_from_locations(std::span<const std::string> locations,
                                                                const PackDownloadTarget& target,
                                                                const std::filesystem::path& staging,
                                                                PartialDownload& partial,
                                                                const PackDownloadOptions& options);

// Removes a staging file and the ETag kept beside it.
void discard_staging(const std::filesystem::path& staging);

// Writes `staging` (appending to what an earlier call left there when `partial` says whose copy
// it is); on success the file holds exactly the verified pack. A mismatch removes the file; a
// cancel, a pause or a network failure keeps it for a later call.
std::expected<void, backend::PullError> download_pack(const PackDownloadTarget& target,
                                                      const std::filesystem::path& staging, PartialDownload& partial,
                                                      const PackDownloadOptions& options);

}  // namespace vestral::kernel
