#pragma once
// The front end compiled into the program: Brotli-compressed files by absolute path, and the
// content-security hashes of its script modules. The build generates the table.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vestral::manifest {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/…"
    std::span<const unsigned char> brotli;
};

struct EmbeddedAssets {
    std::span<const EmbeddedAsset> files;
    // "'sha256-…'" of each script module: main entry, overlay entry, shared module.
    std::span<const std::string_view> script_hashes;
};

const EmbeddedAssets& embedded_assets();

struct ServedAsset {
    std::string path;  // the table path that answered
    std::string bytes;
    std::string content_type;
    std::optional<std::string> content_security_policy;  // HTML answers only
};

// The decompressed bytes of `path`, or nothing.
std::optional<std::string> decompress_asset(const EmbeddedAssets& assets, std::string_view path);

// Answers a request of the application protocol: a trailing '/' dropped, an empty path is
// "index.html", a missing path falls back to path + "/index.html" and then to "index.html"; HTML
// carries `policy` with the script hashes added to script-src.
std::optional<ServedAsset> serve_asset(const EmbeddedAssets& assets, std::string_view request_path, std::string_view policy);

}  // namespace vestral::manifest
