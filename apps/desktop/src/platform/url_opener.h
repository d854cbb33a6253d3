#pragma once
// Handing addresses and files to the desktop: the default handler for a URL and the file
// manager for an item. Both may block; callers keep them off the event loop.
#include <expected>
#include <filesystem>
#include <string>

namespace vestral::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    // Shows the folder of `path` with the item selected.
    virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

}  // namespace vestral::platform
