/*
 * Fetches the catalog over the network into the cache folder, if the shared clock grants an
 * attempt, and reports whether the cached identity changed by reading it before and after the
 * load.
 */
#include "catalog_sync/catalog_refresh.h"

#include "catalog/catalog_error.h"
#include "catalog_sync/catalog_from_url.h"
#include "catalog_cache/signed_catalog_cache.h"
#include "desktop_log/desktop_log.h"

namespace vestral::catalog_sync {

bool CatalogRefreshClock::begin_attempt() {
    const auto now = now_();
    // The time is read before the lock, so another thread may have recorded a later one; the
    // negative difference is then below the interval and this attempt is refused.
    std::lock_guard lock(mutex_);
    if (last_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_) < kCatalogRefreshInterval) return false;
    last_ = now;
    return true;
}

CatalogRefreshOutcome refresh_catalog_cache(const catalog::CatalogTrust& trust, const CatalogClientSettings& client,
                                            CatalogRefreshClock& clock, const std::filesystem::path& cache_folder) {
    if (!clock.begin_attempt()) return {false, false};
    const auto before = catalog_cache::cached_catalog_identity(trust, cache_folder);
    auto loaded = load_catalog_from_url(trust, client, std::nullopt, cache_folder);
    if (!loaded) {
        if (!client.stop->load()) {
            // A load that fails once stop is set leaves no log line.
            desktop_log::append_desktop_log_line("catalog: refresh failed: " + catalog::fmt_catalog_error(loaded.error()),
                                                 false);
        }
        return {true, false};
    }
    const auto after = catalog_cache::cached_catalog_identity(trust, cache_folder);
    // A first catalog counts as a change; an absent identity afterwards does not.
    const bool changed = after && after != before;
    if (changed) desktop_log::append_desktop_log_line("catalog: refreshed the signed catalog cache from the network", false);
    return {true, changed};
}

}  // namespace vestral::catalog_sync
