#pragma once
// Keeping the signed catalog cache fresh from the network, at most once every six hours.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "catalog/catalog_trust.h"
#include "catalog_sync/catalog_http.h"
#include "json/record.h"

namespace vestral::catalog_sync {

inline constexpr std::chrono::seconds kCatalogRefreshInterval{21'600};

// The time of the last refresh attempt, on a monotonic clock; absent until the first.
class CatalogRefreshClock {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    explicit CatalogRefreshClock(Now now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

    // True, with the attempt recorded, unless fewer than the interval's whole seconds have
    // passed since the previous attempt. The lock covers only this check.
    bool begin_attempt();

private:
    Now now_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

struct CatalogRefreshOutcome {
    bool attempted = false;
    bool changed = false;  // the verified cache now holds another catalog (epoch or digest)
    bool operator==(const CatalogRefreshOutcome&) const = default;

    static constexpr auto json_record =
        json::record("CatalogRefreshOutcome", json::strict, json::field("attempted", &CatalogRefreshOutcome::attempted),
                     json::field("changed", &CatalogRefreshOutcome::changed));
};

// The attempt is recorded before the fetch, so a failed refresh waits its six hours too.
CatalogRefreshOutcome refresh_catalog_cache(const catalog::CatalogTrust& trust, const CatalogClientSettings& client,
                                            CatalogRefreshClock& clock, const std::filesystem::path& cache_folder);

}  // namespace vestral::catalog_sync
