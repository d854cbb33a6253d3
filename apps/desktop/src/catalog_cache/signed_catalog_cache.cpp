/*
 * Decides which catalog file to use, the shipped one or the signed copy in the cache folder, and
 * refreshes that copy when the shipped one should replace it. Each candidate goes through the same
 * read-and-verify step, and verified ones are compared by epoch and hash. An epoch file in the
 * cache folder sets the lowest epoch a cached copy may have. When neither candidate verifies, the
 * shipped bytes are still returned, but without a signature.
 */
#include "catalog_cache/signed_catalog_cache.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "catalog/catalog_resolution.h"
#include "common/file_io.h"
#include "common/unicode_trim.h"
#include "desktop_log/desktop_log.h"

namespace vestral::catalog_cache {

namespace fs = std::filesystem;

// The signature manifest is looked up beside the catalog, in the same folder. An unreadable file
// and a failed verification both give nullopt, so callers cannot tell them apart.
std::optional<SignedCatalogFile> read_signed_catalog_file(const catalog::CatalogTrust& trust, const fs::path& path) {
    auto catalog_bytes = read_file(path, catalog::kCatalogMaxBytes);
    if (!catalog_bytes) return std::nullopt;
    auto manifest = read_file(path.parent_path() / catalog::kCatalogSignatureFileName);
    if (!manifest) return std::nullopt;
    auto verified = catalog::verify_with_production_key(trust, *catalog_bytes, *manifest, trust.default_catalog_url());
    if (!verified) return std::nullopt;
    return SignedCatalogFile{path, std::move(*catalog_bytes), std::move(*verified)};
}

// Reports what the cache holds by signature alone; the epoch floor is not consulted here.
std::optional<CatalogIdentity> cached_catalog_identity(const catalog::CatalogTrust& trust, const fs::path& cache_folder) {
    auto cached = read_signed_catalog_file(trust, cache_folder / catalog::kCatalogFileName);
    if (!cached) return std::nullopt;
    return CatalogIdentity{cached->signature->catalog_epoch, cached->signature->catalog_sha256};
}

// An epoch file that cannot be read means no floor, while one that reads but holds no valid number
// gives the highest floor, which rules out practically every cached copy. " 42 " and "+42" give
// 42; empty text, "-1", "42x" and a number too large for 64 bits give the maximum.
std::optional<std::uint64_t> seeding_epoch_floor(const fs::path& cache_folder) {
    auto text = read_text_file(cache_folder / catalog::kCatalogEpochFileName);
    if (!text) return std::nullopt;
    std::string_view digits = trim_unicode_whitespace(*text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t floor = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), floor);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return floor;
}

std::expected<SignedCatalogFile, std::string> seed_signed_catalog_cache(const catalog::CatalogTrust& trust,
                                                                        const fs::path& cache_folder,
                                                                        const std::optional<fs::path>& shipped_catalog) {
    const fs::path cache_path = cache_folder / catalog::kCatalogFileName;
    std::optional<SignedCatalogFile> shipped;
    if (shipped_catalog) shipped = read_signed_catalog_file(trust, *shipped_catalog);

    // A verified shipped catalog that is the cache file itself is seeded (re-verified) in place.
    if (!shipped || *shipped_catalog != cache_path) {
        auto cached = read_signed_catalog_file(trust, cache_path);
        if (cached) {
            const auto floor = seeding_epoch_floor(cache_folder);
            // A cached copy below the floor is treated as absent: with a floor of 7, epoch 6 is
            // dropped and 7 is kept.
            if (floor && cached->signature->catalog_epoch < *floor) cached.reset();
        }
        if (cached && !shipped) return std::move(*cached);
        if (cached) {
            const auto& ours = *cached->signature;
            const auto& theirs = *shipped->signature;
            // The cache wins over an older or identical shipped catalog. With the cache at epoch
            // 5, shipped epoch 4 or the same 5 keeps it; epoch 6, or 5 with a different hash, goes
            // on to seeding.
            if (theirs.catalog_epoch < ours.catalog_epoch ||
                (theirs.catalog_epoch == ours.catalog_epoch && theirs.catalog_sha256 == ours.catalog_sha256)) {
                return std::move(*cached);
            }
        }
        // Here the cache is unusable as well, since a usable one without a verified shipped
        // catalog was returned above.
        if (!shipped) {
            std::error_code ec;
            if (!shipped_catalog || !fs::is_regular_file(*shipped_catalog, ec)) {
                return std::unexpected(std::string("No bundled catalog and no usable signed catalog cache."));
            }
            auto bytes = read_file(*shipped_catalog, catalog::kCatalogMaxBytes);
            if (!bytes) {
                return std::unexpected(fmt::format("Could not read bundled catalog '{}': {}", shipped_catalog->string(),
                                                   bytes.error().to_string()));
            }
            // The empty signature tells the caller that these bytes did not verify.
            return SignedCatalogFile{*shipped_catalog, std::move(*bytes), std::nullopt};
        }
    }

    // From here `shipped` holds a verified catalog, so a failed seeding is only logged and that
    // copy is returned.
    auto seeded = catalog::load_catalog_from_file(trust, *shipped_catalog, trust.default_catalog_url(), cache_folder);
    if (!seeded) {
        desktop_log::append_desktop_log_line(
            fmt::format("catalog: could not seed the signed catalog cache from '{}': {}", shipped_catalog->string(),
                        catalog::fmt_catalog_error(seeded.error())),
            false);
        return std::move(*shipped);
    }
    // Read back so that the result names the cache file; if that fails, the shipped copy read
    // earlier stands in.
    if (auto cached = read_signed_catalog_file(trust, cache_path)) return std::move(*cached);
    return std::move(*shipped);
}

}  // namespace vestral::catalog_cache
