#pragma once
// The HTTP client of catalog fetches: its settings, one GET of a catalog or manifest body as
// text, and the error chain that failures are reported with.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_error.h"

namespace vestral::catalog_sync {

struct CatalogClientSettings {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds response_timeout{std::chrono::seconds(60)};  // request sent to response head
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};      // counted anew after the head
    std::optional<std::filesystem::path> ca_file;                          // the system roots when absent
    // Ends every running GET of these settings, and of their copies, once true.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// An error's own text and the texts of its causes, outermost first.
struct ErrorChain {
    std::string text;
    std::vector<std::string> causes;
};
// "text: cause: cause".
std::string error_chain_text(const ErrorChain& error);

// GET `url` (up to 10 redirects; any final status below 400 is success) and read the body as
// text. Failures are `Read` errors for `location`, the location the caller asked for.
std::expected<std::string, catalog::CatalogError> http_get_bytes(const CatalogClientSettings& client,
                                                                  std::string_view location, const std::string& url);

}  // namespace vestral::catalog_sync
