/*
 * Loads the signed model catalog from a local file, the cache folder or the copy embedded in the
 * program, and keeps the cache up to date. Bytes go through signature check, epoch check and
 * parsing in that order, so unverified text does not reach the parser. If the local file fails,
 * the cache is tried, then for the default URL the embedded copy. The shared state is the cache
 * folder, which holds the catalog, its manifest, the epoch floor and the degraded record. The
 * functions at the end read the environment settings that select a source.
 */
#include "catalog/catalog_resolution.h"


#include <fmt/format.h>

#include "catalog/catalog_document.h"
#include "common/atomic_write.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/lock_file.h"
#include "common/log_redaction.h"
#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::catalog {

namespace {

using E = CatalogError;

// The manifest has a fixed name, so a folder can hold the manifest of just one catalog: a catalog
// moved elsewhere has to take its manifest along.
std::filesystem::path manifest_beside(const std::filesystem::path& catalog_file) {
    return std::filesystem::path(catalog_file).replace_filename(kCatalogSignatureFileName);
}

CatalogError security(std::string_view location, std::string message) {
    return {E::Security{std::string(location), std::move(message)}};
}

// Held over a cache write's floor check and its three files, so writes of this and other processes
// (the desktop and its kernels share the folder) are not interleaved.
constexpr std::string_view kCatalogCacheLockFileName = "catalog.lock";

}  // namespace

void print_catalog_warning(std::string_view text) {
    log_redaction::write_log_line(fmt::format("vestral: warning: {}", text));
}

// Keeps the parsed catalog and drops the raw bytes and manifest, for callers that have no need to
// cache or verify them again.
std::expected<ModelCatalog, CatalogError> catalog_of(std::expected<SignedCatalog, CatalogError> loaded) {
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::move(loaded->catalog);
}

// The caller must have verified the signature already, since key_id is taken as given. A single
// non-public model refuses the whole catalog unless it was signed with a local development key;
// dropping the entry instead would hide that a staged catalog had been published.
std::expected<ModelCatalog, CatalogError> parse_verified_catalog(std::string_view location, std::string_view catalog,
                                                                 std::string_view key_id) {
    auto loaded = load_model_catalog(catalog, location);
    if (!loaded) return loaded;
    if (!is_local_dev_catalog_key(key_id)) {
        for (const auto& model : loaded->models) {
            if (!model.is_public) return std::unexpected(E{E::StagedEntries{std::string(location)}});
        }
    }
    return loaded;
}

// Caching is best effort: a failure becomes a warning and the caller goes on with the catalog it
// already holds in memory. When store_epoch is false, both the floor check and the floor update
// are skipped, so an older catalog can be cached without lowering the recorded floor.
void persist_catalog_cache(const std::filesystem::path& cache_folder, const std::filesystem::path& cache_path,
                           std::string_view catalog, std::string_view manifest,
                           const VerifiedCatalogSignature& verified, bool store_epoch) {
    constexpr std::string_view kCacheWarning = "could not persist model catalog cache: ";
    constexpr std::string_view kSignatureWarning = "could not persist model catalog signature cache: ";
    if (auto created = create_dir_all(cache_folder); !created) {
        print_catalog_warning(
            fmt::format("{}{}", kCacheWarning, fmt_catalog_error({E::CreateHome{cache_folder, created.error()}})));
        return;
    }
    // Checked against the floor again under the lock: a resolution of this or another process
    // may have cached a newer catalog since this one passed, and that one is kept.
    const auto lock_path = cache_folder / kCatalogCacheLockFileName;
    // The lock object lives until the function returns, so it covers the floor check and all the
    // writes below. Taking it later, or releasing it between files, would let another process pair
    // its manifest with this catalog.
    auto lock = ExclusiveFileLock::acquire(lock_path);
    if (!lock) {
        print_catalog_warning(fmt::format("{}{}", kCacheWarning, fmt_catalog_error({E::Cache{lock_path, lock.error()}})));
        return;
    }
    if (store_epoch && !is_local_dev_catalog_key(verified.key_id)) {
        auto checked = check_catalog_epoch(cache_folder, verified.catalog_epoch);
        // Only a rollback stops the write. Other failures of the epoch check, such as one that
        // leaves the floor unknown, do not show that a newer catalog is cached, so the write goes
        // ahead.
        if (!checked && std::holds_alternative<CatalogSignatureError::EpochRollback>(checked.error().kind)) {
            print_catalog_warning(fmt::format(
                "{}{}", kCacheWarning,
                fmt_catalog_error(security(cache_path.string(), fmt_catalog_signature_error(checked.error())))));
            return;
        }
    }
    if (auto outcome = stage_and_replace_file(cache_path, catalog); !outcome.replaced) {
        print_catalog_warning(
            fmt::format("{}{}", kCacheWarning, fmt_catalog_error({E::Cache{cache_path, *outcome.error}})));
        return;
    }
    auto signature_warning = [&](std::string_view file, const CatalogSignatureError& error) {
        const auto path = (cache_folder / file).string();
        print_catalog_warning(fmt::format("{}{}", kSignatureWarning,
                                          fmt_catalog_error(security(path, fmt_catalog_signature_error(error)))));
    };
    // The order is catalog, manifest, epoch, and a failure ends the sequence. The floor is
    // therefore raised only once the catalog and manifest it belongs to are in place; raising it
    // first could make the older cached pair count as a rollback after a failed write.
    if (auto written = write_catalog_signature_manifest(cache_folder, manifest); !written) {
        signature_warning(kCatalogSignatureFileName, written.error());
        return;
    }
    if (store_epoch) {
        if (auto stored = store_catalog_epoch(cache_folder, verified); !stored) {
            signature_warning(kCatalogEpochFileName, stored.error());
        }
    }
}

// The identity, not the file path, is what the signature is verified against and what selects the
// trusted keys; the path serves as the label in errors. Nothing is written here: a catalog below
// the floor comes back with a note, and the caller decides what to do with it.
std::expected<LocalCatalogLoad, CatalogError> load_local_catalog_file(const CatalogTrust& trust,
                                                                      const std::filesystem::path& file,
                                                                      std::string_view identity,
                                                                      const std::filesystem::path& cache_folder) {
    const std::string label = file.string();
    auto catalog = read_file(file, kCatalogMaxBytes);
    if (!catalog) return std::unexpected(E{E::Read{label, catalog.error().to_string()}});
    const auto manifest_path = manifest_beside(file);
    auto manifest = read_file(manifest_path);
    if (!manifest) {
        return std::unexpected(security(label, fmt::format("could not read signature manifest '{}': {}",
                                                           manifest_path.string(), manifest.error().to_string())));
    }
    auto verified = verify_catalog_signature(*catalog, *manifest, identity, trusted_catalog_keys(trust, identity));
    if (!verified) return std::unexpected(security(label, fmt_catalog_signature_error(verified.error())));

    std::optional<std::string> note;
    // Catalogs signed with a local development key skip the epoch floor, so they can be reloaded
    // without raising their epoch.
    if (!is_local_dev_catalog_key(verified->key_id)) {
        if (auto checked = check_catalog_epoch(cache_folder, verified->catalog_epoch); !checked) {
            const auto* rollback = std::get_if<CatalogSignatureError::EpochRollback>(&checked.error().kind);
            // A rollback is tolerated for a local file while other epoch errors refuse it. With a
            // floor of 12 and a file at epoch 9, the file still loads and the note names both
            // numbers.
            if (rollback == nullptr) {
                return std::unexpected(security(label, fmt_catalog_signature_error(checked.error())));
            }
            note = fmt::format(
                "local catalog '{}' epoch {} is below the epoch floor {} recorded on this machine; loading it anyway "
                "as a degraded boot candidate rather than refusing to start (see docs/CATALOG_COMPATIBILITY.md)",
                label, rollback->received, rollback->floor);
        }
    }
    auto parsed = load_model_catalog(*catalog, label);
    if (!parsed) return std::unexpected(parsed.error());
    return LocalCatalogLoad{std::move(*parsed), std::move(*catalog), std::move(*manifest), std::move(*verified),
                            std::move(note)};
}

// Gives the chosen local file the same cache and fallback handling as any primary source. If it
// can't be used, its identity takes the place of the URL in the fallback, and its error becomes
// the stated cause.
std::expected<SignedCatalog, CatalogError> load_catalog_from_file(const CatalogTrust& trust,
                                                                  const std::filesystem::path& file,
                                                                  std::string_view identity,
                                                                  const std::filesystem::path& cache_folder) {
    const auto cache_path = cache_folder / kCatalogFileName;
    auto local = load_local_catalog_file(trust, file, identity, cache_folder);
    if (!local) return fall_back_catalog(trust, identity, cache_folder, cache_path, local.error());

    // A degraded load is cached with store_epoch false: for a file at epoch 9 under a floor of 12,
    // the floor check is skipped and the floor stays at 12. The call must come before the return
    // below, which moves the bytes out of local.
    persist_catalog_cache(cache_folder, cache_path, local->catalog_bytes, local->manifest_bytes, local->signature,
                          !local->degraded_note.has_value());
    if (local->degraded_note) {
        print_catalog_warning(*local->degraded_note);
        record_catalog_degraded(cache_folder, "local", *local->degraded_note);
    } else {
        // The degraded record is cleared only after a load from the primary source without a note,
        // so it lasts across runs until such a load happens.
        clear_catalog_degraded(cache_folder);
    }
    return SignedCatalog{std::move(local->catalog), std::move(local->catalog_bytes), std::move(local->manifest_bytes)};
}

// Tries the cache, then the embedded copy, and leaves a warning and a degraded record for
// whichever is used. If neither works, the error returned is the cache's, which already contains
// the primary one.
std::expected<SignedCatalog, CatalogError> fall_back_catalog(const CatalogTrust& trust, std::string_view url,
                                                             const std::filesystem::path& cache_folder,
                                                             const std::filesystem::path& cache_path,
                                                             const CatalogError& primary) {
    auto cached = load_cached_catalog(trust, url, cache_folder, cache_path, primary);
    if (cached) {
        const std::string text =
            fmt::format("using the on-disk cached catalog at '{}' because the primary source failed: {}",
                        cache_path.string(), fmt_catalog_error(primary));
        print_catalog_warning(text);
        record_catalog_degraded(cache_folder, "cache", text);
        return cached;
    }
    // The embedded catalog stands in for the default URL only. A caller that chose another source
    // gets an error instead of a catalog from a different origin.
    if (url == trust.default_catalog_url()) {
        if (auto embedded = load_embedded_catalog(trust, cache_folder)) {
            const std::string text = fmt::format(
                "using the embedded offline catalog because neither the primary source nor the on-disk cache were "
                "usable: {}",
                fmt_catalog_error(cached.error()));
            print_catalog_warning(text);
            record_catalog_degraded(cache_folder, "embedded", text);
            return embedded;
        }
    }
    return cached;
}

// The cached files get the full set of checks again on every load, because they may have changed
// on disk since they were written. The primary error is not acted on; its text opens each error
// returned here, so the original cause stays visible. An unreadable file gives a Read error, while
// a file that fails a check gives a Security error.
std::expected<SignedCatalog, CatalogError> load_cached_catalog(const CatalogTrust& trust, std::string_view url,
                                                               const std::filesystem::path& cache_folder,
                                                               const std::filesystem::path& cache_path,
                                                               const CatalogError& primary) {
    const std::string p = fmt_catalog_error(primary);
    auto rejected = [&](const std::string& why) {
        return std::unexpected(security(url, fmt::format("{}; cached catalog rejected: {}", p, why)));
    };
    auto catalog = read_file(cache_path, kCatalogMaxBytes);
    if (!catalog) {
        return std::unexpected(
            E{E::Read{std::string(url), fmt::format("{}; no usable signed cache at '{}': {}", p, cache_path.string(),
                                                    catalog.error().to_string())}});
    }
    const auto manifest_path = cache_folder / kCatalogSignatureFileName;
    auto manifest = read_file(manifest_path);
    if (!manifest) {
        return std::unexpected(
            E{E::Read{std::string(url), fmt::format("{}; no usable signed cache manifest at '{}': {}", p,
                                                    manifest_path.string(), manifest.error().to_string())}});
    }
    auto verified = verify_catalog_signature(*catalog, *manifest, url, trusted_catalog_keys(trust, url));
    if (!verified) return rejected(fmt_catalog_signature_error(verified.error()));
    // The floor is strict here, unlike for a local file or the embedded copy: with a floor of 12,
    // a cached catalog at epoch 9 is rejected, and fall_back_catalog can then move on to the
    // embedded one.
    if (!is_local_dev_catalog_key(verified->key_id)) {
        if (auto checked = check_catalog_epoch(cache_folder, verified->catalog_epoch); !checked) {
            return rejected(fmt_catalog_signature_error(checked.error()));
        }
    }
    auto parsed = parse_verified_catalog(url, *catalog, verified->key_id);
    if (!parsed) return rejected(fmt_catalog_error(parsed.error()));
    return SignedCatalog{std::move(*parsed), std::move(*catalog), std::move(*manifest)};
}

// This is the last resort, so an epoch below the floor is warned about and recorded but does not
// refuse the catalog. An installed program can easily carry an older catalog than one fetched
// since; a bad signature or another epoch error still refuses it.
std::expected<SignedCatalog, CatalogError> load_embedded_catalog(const CatalogTrust& trust,
                                                                 const std::filesystem::path& cache_folder) {
    const std::string url = trust.default_catalog_url();
    auto rejected = [&](const CatalogSignatureError& error) {
        return std::unexpected(
            security(url, fmt::format("embedded catalog rejected: {}", fmt_catalog_signature_error(error))));
    };
    auto verified = verify_with_production_key(trust, trust.embedded_catalog, trust.embedded_manifest, url);
    if (!verified) return rejected(verified.error());
    if (!is_local_dev_catalog_key(verified->key_id)) {
        if (auto checked = check_catalog_epoch(cache_folder, verified->catalog_epoch); !checked) {
            const auto* rollback = std::get_if<CatalogSignatureError::EpochRollback>(&checked.error().kind);
            if (rollback == nullptr) return rejected(checked.error());
            const std::string text = fmt::format(
                "embedded catalog epoch {} is below the epoch floor {} recorded on this machine; using it anyway as a "
                "degraded boot candidate rather than refusing to start (see docs/CATALOG_COMPATIBILITY.md)",
                rollback->received, rollback->floor);
            print_catalog_warning(text);
            record_catalog_degraded(cache_folder, "embedded", text);
        }
    }
    auto parsed = load_model_catalog(trust.embedded_catalog, kEmbeddedCatalogLabel);
    if (!parsed) return std::unexpected(parsed.error());
    // The embedded texts are copied and not moved, because trust is const and may be used for
    // further loads.
    return SignedCatalog{std::move(*parsed), trust.embedded_catalog, trust.embedded_manifest};
}

// Uses the cache or fails: there is no network access, no embedded fallback and no degraded
// record. No primary source was tried, so an error is made up to fill that role, and its text
// explains in the final message why the cache was the only choice.
std::expected<SignedCatalog, CatalogError> resolve_catalog_offline(const CatalogTrust& trust,
                                                                   const std::optional<std::string>& url,
                                                                   const std::filesystem::path& cache_folder) {
    const std::string target = url.value_or(trust.default_catalog_url());
    const CatalogError primary{E::Read{target, "runtime backend activation is network-free"}};
    return load_cached_catalog(trust, target, cache_folder, cache_folder / kCatalogFileName, primary);
}

namespace {

// Blank or not Unicode counts as unset; a set value is used untrimmed.
std::optional<std::string> usable_env(const char* name) {
    auto value = env_var(name);
    if (!value || !is_valid_utf8(*value) || trim_unicode_whitespace(*value).empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> catalog_url_env() { return usable_env("VESTRAL_CATALOG_URL"); }

// The three alternatives are nothing set, a complete pair, and a message for the user when half of
// the pair is missing. The message is returned rather than printed, so the caller decides how to
// show it.
std::variant<std::monostate, CatalogFileSource, std::string> catalog_file_env() {
    constexpr const char* kFile = "VESTRAL_CATALOG_FILE";
    constexpr const char* kIdentity = "VESTRAL_CATALOG_IDENTITY";
    auto file = usable_env(kFile);
    auto identity = usable_env(kIdentity);
    if (file && identity) return CatalogFileSource{std::move(*file), std::move(*identity)};
    if (!file && !identity) return std::monostate{};
    // Exactly one of the two has a value at this point. With just the file set, the message says
    // that VESTRAL_CATALOG_FILE is set without VESTRAL_CATALOG_IDENTITY and is ignored; a blank
    // identity gives the same message, since usable_env treats blank as unset.
    const char* set = file ? kFile : kIdentity;
    const char* other = file ? kIdentity : kFile;
    return fmt::format("{} is set without {}; ignoring {} (both must be set together).", set, other, set);
}

}  // namespace vestral::catalog
