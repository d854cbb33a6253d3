#pragma once
// What the build fixes for self-update: the two release origins, the signing key, the running
// version and this platform's entry name, plus the transport limits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::desktop {

inline constexpr std::string_view kDesktopVersion = "0.1.24";
inline constexpr std::string_view kDesktopUserAgent = "vestral-desktop/0.1.24";

// A download that averages under 16 bytes a second over a whole minute (under 1 KiB in that
// minute) has stalled: a server trickling a byte now and then would otherwise hold it for ever.
inline constexpr std::uint32_t kDownloadMinSpeed = 16;
inline constexpr std::chrono::seconds kDownloadMinSpeedWindow{60};

struct UpdaterSettings {
    std::string download_host;  // HTTPS origin without trailing slash
    std::string mirror;         // HTTPS origin of the download-acceleration mirror
    std::string public_key;     // minisign public key: its key line, or the base64 of its file
    std::string current_version;
    std::string platform;       // key of this platform's entry in a manifest's `platforms`
    // Extra trust anchors (PEM) besides the system store; only local test servers need it.
    std::optional<std::filesystem::path> ca_file;
    std::uint64_t max_manifest_bytes = 4u << 20;
    std::uint64_t max_download_bytes = std::uint64_t{2} << 30;
    // A silent server must not hold a check or a download for ever. The body wait bounds a
    // manifest's whole body but only a silence within an artifact, which may take long to arrive.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds response_timeout{std::chrono::seconds(60)};  // request sent to response head
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    std::uint32_t download_min_speed = kDownloadMinSpeed;  // bytes a second
    std::chrono::seconds download_min_speed_window = kDownloadMinSpeedWindow;
    // Set at exit: a request still within its waits would otherwise hold the exit that long.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

UpdaterSettings built_in_updater_settings();

}  // namespace vestral::desktop
