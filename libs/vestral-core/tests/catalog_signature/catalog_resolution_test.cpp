#include "catalog/catalog_resolution.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "catalog_fixture.h"
#include "catalog_signing.h"
#include "common/lock_file.h"
#include "common/sha256.h"
#include "test_support.h"

namespace vestral::catalog {
namespace {

using testing::CatalogSigningKey;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const std::string kProd(kProductionCatalogKeyId);
const std::string kDev(kLocalDevCatalogKeyId);
const std::string kDefaultUrl = "https://catalog.example/v1/catalog.json";
const std::string kCustomUrl = "https://other.example/v1/catalog.json";

// A catalog with one model; `tag` keeps documents apart, `is_public` false marks a staged entry.
std::string catalog_document(const std::string& tag, bool is_public = true, int schema_version = 1) {
    return fixture::catalog_json(kDefaultUrl, tag, is_public, schema_version);
}

std::string marker(const std::string& tier, const std::string& reason) {
    return fmt::format("{{\n  \"tier\": \"{}\",\n  \"reason\": \"{}\"\n}}", tier, reason);
}

std::string warning(const std::string& text) { return "vestral: warning: " + text + "\n"; }

class CatalogResolution : public ::testing::Test {
protected:
    CatalogSigningKey production;
    CatalogSigningKey local_dev;
    TempDir home;
    std::filesystem::path cache_path = home / "catalog.json";
    CatalogTrust trust{.production_public_key_hex = production.public_key_hex(),
                       .local_dev_public_key_hex = local_dev.public_key_hex(),
                       .default_origin = "https://catalog.example",
                       .mirror_origin = "https://mirror.example",
                       .repository_resolve_prefix = "https://huggingface.co/Vestral/catalog/resolve/main/",
                       .embedded_catalog = catalog_document("embedded"),
                       .embedded_manifest = {}};
    const CatalogError network_down{CatalogError::Read{kDefaultUrl, "offline"}};

    void SetUp() override {
        trust.embedded_manifest = production.manifest_text(trust.embedded_catalog, kDefaultUrl, 3, kProd);
    }

    // Writes a signed catalog and its manifest into `folder` as catalog.json.
    std::filesystem::path place(const std::filesystem::path& folder, const std::string& catalog, const std::string& url,
                                std::uint64_t epoch, bool dev_key = false) const {
        std::filesystem::create_directories(folder);
        const auto& key = dev_key ? local_dev : production;
        write_bytes(folder / "catalog.json", catalog);
        write_bytes(folder / "catalog.signature.json", key.manifest_text(catalog, url, epoch, dev_key ? kDev : kProd));
        return folder / "catalog.json";
    }
    std::string degraded() const {
        auto path = home / "catalog.degraded.json";
        return std::filesystem::exists(path) ? read_bytes(path) : "<none>";
    }
    static std::string generated(const std::expected<ModelCatalog, CatalogError>& r) {
        return r ? r->generated_at : fmt_catalog_error(r.error());
    }
    static std::string generated(const std::expected<SignedCatalog, CatalogError>& r) {
        return r ? r->catalog.generated_at : fmt_catalog_error(r.error());
    }
};

TEST_F(CatalogResolution, ValidCacheStandsInForAFailedPrimary) {
    place(home.path(), catalog_document("cached"), kDefaultUrl, 4);
    CaptureStderr();
    auto result = fall_back_catalog(trust, kDefaultUrl, home.path(), cache_path, network_down);
    const std::string text = "using the on-disk cached catalog at '" + cache_path.string() +
                             "' because the primary source failed: " + fmt_catalog_error(network_down);
    EXPECT_EQ(GetCapturedStderr(), warning(text));
    EXPECT_EQ(generated(result), "cached");
    EXPECT_EQ(degraded(), marker("cache", text));
}

// A catalog address set with a user name and password or a token keeps them out of the warning.
TEST_F(CatalogResolution, AWarningAndTheDegradedMarkKeepNoCredentialsOfTheAddress) {
    place(home.path(), catalog_document("cached"), kDefaultUrl, 4);
    const CatalogError failed{CatalogError::Read{"https://ann:pa55word@catalog.example/c.json?token=t0ps3cret", "offline"}};
    CaptureStderr();
    auto result = fall_back_catalog(trust, kDefaultUrl, home.path(), cache_path, failed);
    const std::string logged = GetCapturedStderr();
    EXPECT_EQ(generated(result), "cached");
    EXPECT_EQ(logged.find("pa55word"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("t0ps3cret"), std::string::npos) << logged;
    EXPECT_NE(logged.find("'https://[redacted]@catalog.example/c.json?token=[redacted]'"), std::string::npos) << logged;
    // Nor does the degraded mark the status reads, a file in the user's home.
    const std::string marked = degraded();
    EXPECT_EQ(marked.find("pa55word"), std::string::npos) << marked;
    EXPECT_EQ(marked.find("t0ps3cret"), std::string::npos) << marked;
    EXPECT_NE(marked.find("https://[redacted]@catalog.example/c.json?token=[redacted]"), std::string::npos) << marked;
}

TEST_F(CatalogResolution, EmbeddedCatalogOnlyForTheDefaultUrl) {
    const std::string cache_error = "Could not read model catalog '" + kDefaultUrl +
                                    "': " + fmt_catalog_error(network_down) + "; no usable signed cache at '" +
                                    cache_path.string() + "': " + IoError::from_errno(ENOENT).to_string();
    CaptureStderr();
    auto result = fall_back_catalog(trust, kDefaultUrl, home.path(), cache_path, network_down);
    const std::string text =
        "using the embedded offline catalog because neither the primary source nor the on-disk cache were usable: " +
        cache_error;
    EXPECT_EQ(GetCapturedStderr(), warning(text));
    EXPECT_EQ(generated(result), "embedded");
    EXPECT_EQ(degraded(), marker("embedded", text));

    // Another URL has no embedded stand-in, and neither has a build without an embedded catalog.
    const CatalogError custom_down{CatalogError::Read{kCustomUrl, "offline"}};
    EXPECT_TRUE(generated(fall_back_catalog(trust, kCustomUrl, home.path(), cache_path, custom_down))
                    .starts_with("Could not read model catalog '" + kCustomUrl +
                                 "': " + fmt_catalog_error(custom_down) + "; no usable signed cache at"));
    trust.embedded_catalog.clear();
    trust.embedded_manifest.clear();
    EXPECT_EQ(generated(fall_back_catalog(trust, kDefaultUrl, home.path(), cache_path, network_down)), cache_error);
}

TEST_F(CatalogResolution, CachedCatalogRefusals) {
    const std::string rejected = "Model catalog security check failed for '{}': " + fmt_catalog_error(network_down) +
                                 "; cached catalog rejected: ";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string url;
        std::string expected;
    };
    const std::string staged = catalog_document("staged", false);
    const Case cases[] = {
        {"manifest missing", [&] { write_bytes(cache_path, catalog_document("c")); }, kDefaultUrl,
         "Could not read model catalog '" + kDefaultUrl + "': " + fmt_catalog_error(network_down) +
             "; no usable signed cache manifest at '" + (home / "catalog.signature.json").string() +
             "': " + IoError::from_errno(ENOENT).to_string()},
        {"fetched for another URL", [&] { place(home.path(), catalog_document("c"), kDefaultUrl, 4); }, kCustomUrl,
         fmt::format(fmt::runtime(rejected), kCustomUrl) + "Catalog signature manifest URL mismatch: expected '" +
             kCustomUrl + "', got '" + kDefaultUrl + "'"},
        {"new catalog beside an old manifest",
         [&] {
             place(home.path(), catalog_document("old"), kDefaultUrl, 4);
             write_bytes(cache_path, catalog_document("new"));
         },
         kDefaultUrl,
         fmt::format(fmt::runtime(rejected), kDefaultUrl) + "Catalog sha256 mismatch: expected " +
             sha256_hex(catalog_document("old")) + ", got " + sha256_hex(catalog_document("new"))},
        {"below the floor",
         [&] {
             place(home.path(), catalog_document("c"), kDefaultUrl, 4);
             write_bytes(home / "catalog.epoch", "5\n");
         },
         kDefaultUrl,
         fmt::format(fmt::runtime(rejected), kDefaultUrl) +
             "Catalog epoch rollback rejected: received 4, highest seen 5"},
        {"staged entries", [&] { place(home.path(), staged, kDefaultUrl, 4); }, kDefaultUrl,
         fmt::format(fmt::runtime(rejected), kDefaultUrl) +
             fmt_catalog_error({CatalogError::StagedEntries{kDefaultUrl}})},
        {"newer schema", [&] { place(home.path(), catalog_document("c", true, 2), kDefaultUrl, 4); }, kDefaultUrl,
         fmt::format(fmt::runtime(rejected), kDefaultUrl) + fmt_catalog_error({CatalogError::UnsupportedSchema{2}})},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(home.path());
        std::filesystem::create_directories(home.path());
        c.prepare();
        EXPECT_EQ(generated(load_cached_catalog(trust, c.url, home.path(), cache_path, network_down)), c.expected)
            << c.name;
    }
}

TEST_F(CatalogResolution, StagedEntriesPassOnlyOutsideTheProductionPaths) {
    const std::string staged = catalog_document("staged", false);
    const std::string refusal = fmt_catalog_error({CatalogError::StagedEntries{kDefaultUrl}});
    EXPECT_EQ(generated(parse_verified_catalog(kDefaultUrl, staged, kProd)), refusal);
    EXPECT_EQ(generated(parse_verified_catalog(kDefaultUrl, staged, kDev)), "staged");

    // A local file and the embedded catalog load it without the staged-entries rule.
    auto file = place(home / "local", staged, kDefaultUrl, 3);
    EXPECT_EQ(generated(load_catalog_from_file(trust, file, kDefaultUrl, home.path())), "staged");
    trust.embedded_catalog = staged;
    trust.embedded_manifest = production.manifest_text(staged, kDefaultUrl, 3, kProd);
    EXPECT_EQ(generated(load_embedded_catalog(trust, home.path())), "staged");
}

TEST_F(CatalogResolution, AcceptedLocalFileIsCachedWithItsFloor) {
    record_catalog_degraded(home.path(), "cache", "earlier");
    auto file = place(home / "shipped", catalog_document("local"), kDefaultUrl, 9);
    EXPECT_EQ(generated(load_catalog_from_file(trust, file, kDefaultUrl, home.path())), "local");
    EXPECT_EQ(read_bytes(cache_path), read_bytes(file));
    EXPECT_EQ(read_bytes(home / "catalog.signature.json"), read_bytes(home / "shipped" / "catalog.signature.json"));
    EXPECT_EQ(read_bytes(home / "catalog.epoch"), "9\n");
    EXPECT_EQ(degraded(), "<none>");

    // Signed with the local-development key for a file identity: cached, the floor untouched.
    auto dev_file = place(home / "dev", catalog_document("dev"), "/srv/dev/catalog.json", 2, true);
    EXPECT_EQ(generated(load_catalog_from_file(trust, dev_file, "/srv/dev/catalog.json", home.path())), "dev");
    EXPECT_EQ(read_bytes(home / "catalog.epoch"), "9\n");
}

TEST_F(CatalogResolution, LocalFileBelowTheFloorLoadsDegraded) {
    write_bytes(home / "catalog.epoch", "7\n");
    auto file = place(home / "shipped", catalog_document("old"), kDefaultUrl, 6);
    CaptureStderr();
    auto result = load_catalog_from_file(trust, file, kDefaultUrl, home.path());
    const std::string note =
        "local catalog '" + file.string() +
        "' epoch 6 is below the epoch floor 7 recorded on this machine; loading it anyway as a "
        "degraded boot candidate rather than refusing to start (see docs/CATALOG_COMPATIBILITY.md)";
    EXPECT_EQ(GetCapturedStderr(), warning(note));
    EXPECT_EQ(generated(result), "old");
    EXPECT_EQ(read_bytes(cache_path), read_bytes(file));
    EXPECT_EQ(read_bytes(home / "catalog.epoch"), "7\n");
    EXPECT_EQ(degraded(), marker("local", note));
}

TEST_F(CatalogResolution, LocalFileErrors) {
    const auto folder = home / "local";
    const auto file = folder / "catalog.json";
    const std::string label = file.string();
    const std::string security = "Model catalog security check failed for '" + label + "': ";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string identity;
        std::string expected;
    };
    const Case cases[] = {
        {"no file", [] {}, kDefaultUrl,
         "Could not read model catalog '" + label + "': " + IoError::from_errno(ENOENT).to_string()},
        {"no manifest", [&] { write_bytes(file, catalog_document("c")); }, kDefaultUrl,
         security + "could not read signature manifest '" + (folder / "catalog.signature.json").string() +
             "': " + IoError::from_errno(ENOENT).to_string()},
        {"local-development key for an https identity",
         [&] { place(folder, catalog_document("c"), kDefaultUrl, 2, true); }, kDefaultUrl,
         security + "Unknown catalog signature key id '" + kDev + "'"},
        {"unreadable floor",
         [&] {
             place(folder, catalog_document("c"), kDefaultUrl, 2);
             write_bytes(home / "catalog.epoch", "abc");
         },
         kDefaultUrl,
         security + "Invalid catalog signature manifest field 'catalog_epoch': could not parse stored epoch: invalid "
                    "digit found in string"},
        {"newer schema", [&] { place(folder, catalog_document("c", true, 2), kDefaultUrl, 2); }, kDefaultUrl,
         fmt_catalog_error({CatalogError::UnsupportedSchema{2}})},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(home.path());
        std::filesystem::create_directories(folder);
        c.prepare();
        auto loaded = load_local_catalog_file(trust, file, c.identity, home.path());
        EXPECT_EQ(loaded ? "<loaded>" : fmt_catalog_error(loaded.error()), c.expected) << c.name;
    }
}

TEST_F(CatalogResolution, EmbeddedCatalogBelowTheFloorIsUsedDegraded) {
    write_bytes(home / "catalog.epoch", "8");
    CaptureStderr();
    auto result = load_embedded_catalog(trust, home.path());
    const std::string text =
        "embedded catalog epoch 3 is below the epoch floor 8 recorded on this machine; using it anyway as a degraded "
        "boot candidate rather than refusing to start (see docs/CATALOG_COMPATIBILITY.md)";
    EXPECT_EQ(GetCapturedStderr(), warning(text));
    EXPECT_EQ(generated(result), "embedded");
    EXPECT_EQ(degraded(), marker("embedded", text));

    trust.embedded_catalog += " ";
    EXPECT_EQ(generated(load_embedded_catalog(trust, home.path())),
              "Model catalog security check failed for '" + kDefaultUrl +
                  "': embedded catalog rejected: Catalog sha256 mismatch: expected " +
                  sha256_hex(catalog_document("embedded")) + ", got " + sha256_hex(trust.embedded_catalog));
}

TEST_F(CatalogResolution, OfflineResolutionReadsOnlyTheCache) {
    CaptureStderr();
    auto missing = resolve_catalog_offline(trust, std::nullopt, home.path());
    EXPECT_EQ(generated(missing), "Could not read model catalog '" + kDefaultUrl + "': Could not read model catalog '" +
                                      kDefaultUrl +
                                      "': runtime backend activation is network-free; no usable signed "
                                      "cache at '" +
                                      cache_path.string() + "': " + IoError::from_errno(ENOENT).to_string());
    place(home.path(), catalog_document("custom"), kCustomUrl, 2);
    EXPECT_EQ(generated(resolve_catalog_offline(trust, kCustomUrl, home.path())), "custom");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(degraded(), "<none>");
}

TEST_F(CatalogResolution, CacheWriteFailuresOnlyWarn) {
    write_bytes(home / "file", "x");
    const auto folder = home / "file" / "home";
    VerifiedCatalogSignature verified{"d", kProd, 3};
    CaptureStderr();
    persist_catalog_cache(folder, folder / "catalog.json", "c", "m", verified, true);
    EXPECT_EQ(GetCapturedStderr(),
              warning("could not persist model catalog cache: Could not create Vestral home directory '" +
                      folder.string() + "': " + IoError::from_errno(ENOTDIR).to_string()));

    // The catalog goes first, the manifest second; the floor is written only when asked.
    persist_catalog_cache(home.path(), cache_path, "c", "m", verified, false);
    EXPECT_EQ(read_bytes(cache_path), "c");
    EXPECT_EQ(read_bytes(home / "catalog.signature.json"), "m");
    EXPECT_FALSE(std::filesystem::exists(home / "catalog.epoch"));
    std::filesystem::create_directory(home / "catalog.epoch");
    CaptureStderr();
    persist_catalog_cache(home.path(), cache_path, "c", "m", verified, true);
    const auto epoch_path = (home / "catalog.epoch").string();
    EXPECT_EQ(GetCapturedStderr(),
              warning("could not persist model catalog signature cache: Model catalog security check failed for '" +
                      epoch_path + "': Could not write catalog epoch '" + epoch_path +
                      "': " + IoError::from_errno(EISDIR).to_string()));
}

TEST_F(CatalogResolution, CacheWriteKeepsANewerCatalogCachedMeanwhile) {
    // Another resolution cached epoch 10 after this one passed the floor with epoch 7.
    place(home.path(), catalog_document("newer"), kDefaultUrl, 10);
    write_bytes(home / "catalog.epoch", "10\n");
    const std::string manifest = read_bytes(home / "catalog.signature.json");
    CaptureStderr();
    persist_catalog_cache(home.path(), cache_path, "older", "older manifest", {"d", kProd, 7}, true);
    EXPECT_EQ(GetCapturedStderr(),
              warning("could not persist model catalog cache: Model catalog security check failed for '" +
                      cache_path.string() + "': Catalog epoch rollback rejected: received 7, highest seen 10"));
    EXPECT_EQ(read_bytes(cache_path), catalog_document("newer"));
    EXPECT_EQ(read_bytes(home / "catalog.signature.json"), manifest);
    EXPECT_EQ(read_bytes(home / "catalog.epoch"), "10\n");

    // An equal epoch is no rollback.
    persist_catalog_cache(home.path(), cache_path, "same", "same manifest", {"d", kProd, 10}, true);
    EXPECT_EQ(read_bytes(cache_path), "same");
    EXPECT_EQ(read_bytes(home / "catalog.epoch"), "10\n");
}

TEST_F(CatalogResolution, CacheWriteWaitsForAnotherProcessWritingTheCache) {
    // The lock another process (the desktop or another kernel) holds over its own write.
    auto lock = ExclusiveFileLock::acquire(home / "catalog.lock");
    ASSERT_TRUE(lock.has_value());
    std::optional<ExclusiveFileLock> held(std::move(*lock));
    std::atomic<bool> finished = false;
    std::thread writer([&] {
        persist_catalog_cache(home.path(), cache_path, "mine", "my manifest", {"d", kProd, 7}, true);
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished.load());
    EXPECT_FALSE(std::filesystem::exists(cache_path));
    held.reset();  // the other writer is done
    writer.join();
    EXPECT_EQ(read_bytes(cache_path), "mine");
    EXPECT_EQ(read_bytes(home / "catalog.epoch"), "7\n");

    // A lock that cannot be taken leaves the cache as it was, with a warning.
    std::filesystem::remove(home / "catalog.lock");
    std::filesystem::create_directory(home / "catalog.lock");
    CaptureStderr();
    persist_catalog_cache(home.path(), cache_path, "other", "other manifest", {"d", kProd, 8}, true);
    const auto lock_path = (home / "catalog.lock").string();
    EXPECT_EQ(GetCapturedStderr(), warning("could not persist model catalog cache: Could not cache model catalog at '" +
                                           lock_path + "': " + IoError::from_errno(EISDIR).to_string()));
    EXPECT_EQ(read_bytes(cache_path), "mine");
}

TEST(CatalogFileEnv, BothOrNeither) {
    using Source = std::variant<std::monostate, CatalogFileSource, std::string>;
    struct Case {
        std::optional<std::string> file;
        std::optional<std::string> identity;
        Source expected;
    };
    const std::string only_file =
        "VESTRAL_CATALOG_FILE is set without VESTRAL_CATALOG_IDENTITY; ignoring "
        "VESTRAL_CATALOG_FILE (both must be set together).";
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::monostate{}},
        {" /srv/catalog.json", "https://h/v1/catalog.json ",
         CatalogFileSource{" /srv/catalog.json", "https://h/v1/catalog.json "}},
        {"/srv/catalog.json", " \t", only_file},
        {"/srv/catalog.json", "\xff", only_file},
        {"", "https://h/v1/catalog.json",
         "VESTRAL_CATALOG_IDENTITY is set without VESTRAL_CATALOG_FILE; ignoring VESTRAL_CATALOG_IDENTITY (both must "
         "be set together)."},
        {"  ", "", std::monostate{}},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv file("VESTRAL_CATALOG_FILE", c.file);
        testing::ScopedEnv identity("VESTRAL_CATALOG_IDENTITY", c.identity);
        auto got = catalog_file_env();
        ASSERT_EQ(got.index(), c.expected.index()) << c.file.value_or("<unset>");
        if (auto* s = std::get_if<std::string>(&got)) {
            EXPECT_EQ(*s, std::get<std::string>(c.expected));
        }
        if (auto* p = std::get_if<CatalogFileSource>(&got)) {
            EXPECT_EQ(p->file, std::get<CatalogFileSource>(c.expected).file);
            EXPECT_EQ(p->identity, std::get<CatalogFileSource>(c.expected).identity);
        }
    }
}

}  // namespace
}  // namespace vestral::catalog
