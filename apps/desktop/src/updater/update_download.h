#pragma once
// Downloading an update artifact over HTTPS with progress events into a staging file beside the
// program, then checking its signature and the release version it signs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"
#include "updater/build_settings.h"
#include "updater/update_checker.h"
#include "updater/update_install.h"

namespace vestral::desktop {

inline constexpr std::string_view kDownloadProgressEvent = "updater://download-progress";

struct DownloadProgressPayload {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> content_length;

    static constexpr auto json_record =
        json::record("DownloadProgressPayload", json::strict, json::field("downloaded", &DownloadProgressPayload::downloaded),
                     json::field("contentLength", &DownloadProgressPayload::content_length));
};

// Receives every progress event; failures to deliver are the sink's own matter.
using ProgressSink = std::function<void(const DownloadProgressPayload&)>;

// About ten events a second: the first chunk, then one per 100 ms, and always the chunk that
// completes an announced length.
class ProgressThrottle {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    bool should_emit(TimePoint now, std::uint64_t downloaded, std::optional<std::uint64_t> content_length);

private:
    std::optional<TimePoint> last_;
};

// Storage: the artifact could not be written beside the program.
enum class DownloadFailureKind { Transport, Status, Verification, Storage };

struct DownloadFailure {
    DownloadFailureKind kind;
    std::string text;
};

// Only an https:// source is fetched.
std::expected<void, std::string> check_update_source(const Update& update);

// The whole content of the open file `fd` carries the updater key's signature for the version the
// manifest offers.
std::expected<void, std::string> verify_downloaded_update(const UpdaterSettings& settings, const Update& update, int fd);

// The artifact streams into a staging file beside `executable`, which stays only when it passed
// every check.
std::expected<StagingFile, DownloadFailure> download_update_with_progress(const UpdaterSettings& settings,
                                                                          const Update& update,
                                                                          const std::filesystem::path& executable,
                                                                          const ProgressSink& emit);

// Whether the whole content of the open file `fd` carries `signature_text`, the base64 of a
// minisign signature file as manifests carry it; the result is the signature's trusted comment.
std::expected<std::string, std::string> verify_update_signature(int fd, std::string_view signature_text, std::string_view public_key);

// The release version a trusted comment names in its "version:{version}" field (fields are
// separated by blanks, "timestamp:1767225600\tfile:vestral.AppImage\tversion:0.3.0").
std::optional<std::string_view> signed_release_version(std::string_view trusted_comment);

// The signed version must be the one the manifest offers and newer than the running one: an
// older signed build served under a newer manifest version is refused.
std::expected<void, std::string> check_signed_release(std::string_view trusted_comment, std::string_view manifest_version,
                                                      std::string_view running_version);

}  // namespace vestral::desktop
