// The desktop's signed catalog cache: seeding from the shipped catalog, the throttled network
// refresh, what kernels are told about the catalog, the tray's catalog, and the two commands
// and the download-acceleration switch through the dispatcher.
#include <gtest/gtest.h>

#include "../dispatch/invoke_harness.h"
#include "catalog_sync/catalog_commands.h"
#include "catalog_sync/catalog_origins.h"
#include "catalog_cache/signed_catalog_cache.h"
#include "catalog_sync/tray_catalog.h"
#include "catalog_sync_fixture.h"
#include "sidecar/launch_plan.h"
#include "startup/desktop_states.h"
#include "startup/tray_sources.h"
#include "test_support.h"

namespace vestral::catalog_sync {
namespace {

namespace fs = std::filesystem;
using testing::CatalogEnv;
using testing::CatalogKeys;
using vestral::testing::read_bytes;
using vestral::testing::ScopedEnv;
using vestral::testing::TempDir;
using vestral::testing::write_bytes;
using catalog_cache::seed_signed_catalog_cache;
using catalog_cache::SignedCatalogFile;

// A missing log reads as empty text, so a test can assert that a message is absent even when
// nothing has been logged yet.
std::string desktop_log(const fs::path& home) {
    return fs::exists(home / "desktop.log") ? read_bytes(home / "desktop.log") : "";
}

// Each test gets its own keys, home and resources folder. Member order matters: trust is built
// from keys, and cache_path and home_env are built from home, so those must be declared first.
class Seeding : public ::testing::Test {
protected:
    // A catalog tagged `tag` of `epoch`, signed for the default catalog URL, in `folder`.
    fs::path put(const fs::path& folder, const std::string& tag, std::uint64_t epoch) {
        const std::string catalog = testing::catalog_document(tag);
        // The manifest is made from the same string that is written to disk. If the two texts
        // differed, the signature would not match the file.
        return testing::write_pair(folder, catalog, keys.manifest(catalog, trust.default_catalog_url(), epoch));
    }
    // Reduces a result to one word or its error text, so table rows can compare it directly. The
    // catalog is recognised by content, not by path, because a shipped catalog copied into the
    // cache is returned with the cache's path.
    std::string served(const std::expected<SignedCatalogFile, std::string>& seeded) {
        if (!seeded) return seeded.error();
        return seeded->catalog == testing::catalog_document("cache")     ? "cache"
               : seeded->catalog == testing::catalog_document("shipped") ? "shipped"
                                                                          : "other";
    }

    CatalogKeys keys;
    catalog::CatalogTrust trust = keys.trust();
    TempDir home;
    TempDir resources;
    fs::path cache_path = home / "catalog.json";
    ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
};

TEST_F(Seeding, FreshHomeTakesTheShippedCatalog) {
    const fs::path shipped = put(resources.path(), "shipped", 5);
    auto seeded = seed_signed_catalog_cache(trust, home.path(), shipped);
    ASSERT_EQ(served(seeded), "shipped");
    EXPECT_EQ(seeded->path, cache_path);
    EXPECT_EQ(read_bytes(home / "catalog.signature.json"), read_bytes(resources / "catalog.signature.json"));
    // A fresh home has no floor yet, so the epoch of the accepted manifest becomes the first one,
    // stored as decimal text with a newline.
    EXPECT_EQ(read_bytes(home / "catalog.epoch"), "5\n");
}

TEST_F(Seeding, CacheAgainstShippedCatalog) {
    struct Row {
        const char* name;
        std::optional<std::uint64_t> cache_epoch;
        std::string cache_tag;
        std::optional<std::uint64_t> shipped_epoch;  // absent: no shipped catalog
        std::optional<std::string> floor;
        std::string served;
        std::optional<std::string> floor_after;
    } rows[] = {
        {"newer cache", 7, "cache", 5, {}, "cache", {}},
        {"same catalog, no write", 5, "shipped", 5, {}, "shipped", {}},
        {"same epoch, other content", 5, "cache", 5, {}, "shipped", "5\n"},
        {"newer shipped", 5, "cache", 7, "5\n", "shipped", "7\n"},
        {"cache alone", 5, "cache", {}, {}, "cache", {}},
        {"cache below the floor", 3, "cache", {}, "4", "No bundled catalog and no usable signed catalog cache.", "4"},
        {"unparsable floor drops the cache", 7, "cache", {}, " +abc", "No bundled catalog and no usable signed catalog cache.",
         " +abc"},
        {"floor with sign and blanks", 7, "cache", {}, " +7\n", "cache", " +7\n"},
    };
    // Each row starts from empty folders. The higher epoch wins: cache 7 beats shipped 5, and
    // shipped 7 beats cache 5 and raises the floor from 5 to 7. At equal epochs with different
    // content the shipped copy wins. With identical content nothing is written, which shows as a
    // floor file that never appears.
    for (const auto& row : rows) {
        TempDir h, r;
        if (row.cache_epoch) {
            const std::string catalog = testing::catalog_document(row.cache_tag);
            testing::write_pair(h.path(), catalog, keys.manifest(catalog, trust.default_catalog_url(), *row.cache_epoch));
        }
        std::optional<fs::path> shipped;
        if (row.shipped_epoch) shipped = put(r.path(), "shipped", *row.shipped_epoch);
        // The floor is written as raw bytes so that odd spellings reach the parser. " +7\n" is
        // read as 7 and lets a cache of epoch 7 through, while " +abc" is no number and makes that
        // same cache unusable.
        if (row.floor) write_bytes(h / "catalog.epoch", *row.floor);
        const auto cache_before = row.cache_epoch ? read_bytes(h / "catalog.json") : "";

        auto seeded = seed_signed_catalog_cache(trust, h.path(), shipped);
        EXPECT_EQ(served(seeded), row.served) << row.name;
        // Even when the shipped catalog wins, the path is the one in the home, because the shipped
        // pair has been copied there first.
        if (seeded) {
            EXPECT_EQ(seeded->path, h / "catalog.json") << row.name;
        }
        if (row.served == "cache") {
            EXPECT_EQ(read_bytes(h / "catalog.json"), cache_before) << row.name;
        }
        // A missing file becomes nullopt rather than empty text, so a row can require that no
        // floor was written at all.
        EXPECT_EQ(fs::exists(h / "catalog.epoch") ? std::optional(read_bytes(h / "catalog.epoch")) : std::nullopt,
                  row.floor_after)
            << row.name;
    }
}

// The cache has the higher epoch, 7 against 5, but a floor of "abc" cannot vouch for it. The
// shipped catalog is then served from its own path instead of being copied, and the log says why.
TEST_F(Seeding, UnusableFloorKeepsTheShippedCatalogAndLogs) {
    put(home.path(), "cache", 7);
    write_bytes(home / "catalog.epoch", "abc");
    const fs::path shipped = put(resources.path(), "shipped", 5);
    auto seeded = seed_signed_catalog_cache(trust, home.path(), shipped);
    ASSERT_EQ(served(seeded), "shipped");
    EXPECT_EQ(seeded->path, shipped);
    EXPECT_NE(desktop_log(home.path()).find("catalog: could not seed the signed catalog cache from '" + shipped.string() + "': "),
              std::string::npos);
}

TEST_F(Seeding, UnverifiedAndMissingShippedCatalogs) {
    write_bytes(resources / "catalog.json", "not signed");
    auto unverified = seed_signed_catalog_cache(trust, home.path(), resources / "catalog.json");
    ASSERT_TRUE(unverified) << unverified.error();
    EXPECT_EQ(unverified->catalog, "not signed");
    // The empty signature is how a caller tells these bytes from a verified catalog. They are
    // served for this run but never stored in the cache.
    EXPECT_FALSE(unverified->signature);
    EXPECT_FALSE(fs::exists(cache_path));

    // A shipped path that does not exist gives the same error as having no shipped catalog.
    EXPECT_EQ(served(seed_signed_catalog_cache(trust, home.path(), resources / "missing.json")),
              "No bundled catalog and no usable signed catalog cache.");
    // The cache file itself named as the shipped catalog is verified again in place.
    put(home.path(), "cache", 4);
    EXPECT_EQ(served(seed_signed_catalog_cache(trust, home.path(), cache_path)), "cache");
    // The floor comes from the epoch in the signed manifest, so seeding the cache from itself
    // still records it.
    EXPECT_EQ(read_bytes(home / "catalog.epoch"), "4\n");
}

class Refresh : public testing::TwoOrigins {
protected:
    // Every call shares one clock, client and home, so the throttle carries over from one call to
    // the next within a test. The outcome's two flags are attempted, then changed.
    CatalogRefreshOutcome refresh() { return refresh_catalog_cache(trust, client, clock, home.path()); }

    std::chrono::steady_clock::time_point now{};
    // The lambda reads now each time it is called, so a test moves time just by changing that
    // member, without waiting.
    CatalogRefreshClock clock{[this] { return now; }};
    ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
};

TEST_F(Refresh, AtMostOnceInSixHours) {
    using namespace std::chrono_literals;
    now += 1000h;
    // No catalog is served yet and none is cached, so the fetch fails. It still counts as an
    // attempt and starts the six-hour wait.
    EXPECT_EQ(refresh(), (CatalogRefreshOutcome{true, false}));
    EXPECT_NE(desktop_log(home.path()).find("catalog: refresh failed: "), std::string::npos);
    const auto first = now;
    // Six hours are 21,600 s. The second value is 100 ms short of that, so a wait rounded to whole
    // seconds would let it through too early.
    for (auto later : {60'000ms, 21'599'900ms}) {
        now = first + later;
        EXPECT_EQ(refresh(), (CatalogRefreshOutcome{false, false}));
    }
    EXPECT_EQ(primary->requests().size(), 1u);
    // Time is counted from the first attempt, not from the refused calls. If a refusal restarted
    // the wait, this call would come only 100 ms after the last one and be refused too.
    now = first + 21'600s;
    EXPECT_EQ(refresh(), (CatalogRefreshOutcome{true, false}));
    EXPECT_EQ(primary->requests().size(), 2u);
}

TEST_F(Refresh, ChangedOnlyWhenTheCacheHoldsAnotherCatalog) {
    serve(*primary, 8);
    EXPECT_EQ(refresh(), (CatalogRefreshOutcome{true, true}));
    EXPECT_EQ(read_bytes(home / "catalog.epoch"), "8\n");
    EXPECT_NE(desktop_log(home.path()).find("catalog: refreshed the signed catalog cache from the network"), std::string::npos);

    // Exactly one interval later is already enough for a new attempt. The server still has the
    // same catalog, so changed stays false.
    now += kCatalogRefreshInterval;
    EXPECT_EQ(refresh(), (CatalogRefreshOutcome{true, false}));

    // Network down, valid cache: the cache serves and nothing is reported as failed.
    primary->route("/v1/catalog.json", {{.status = 500}});
    now += kCatalogRefreshInterval;
    EXPECT_EQ(refresh(), (CatalogRefreshOutcome{true, false}));
    EXPECT_EQ(desktop_log(home.path()).find("refresh failed"), std::string::npos);
}

// A refresh stopped at exit leaves the cache and its state as they were: no degraded marker and
// no failed refresh, where a failing server falls back to the cache and marks it.
TEST_F(Refresh, AStopAtExitMarksNothingDegraded) {
    serve(*primary, 8);
    ASSERT_EQ(refresh(), (CatalogRefreshOutcome{true, true}));
    const std::string cached = read_bytes(home / "catalog.json");
    // The stopped pass must come first. The failing server in the second pass leaves the degraded
    // marker behind, and in the other order the stopped pass would find it there.
    for (bool stopped : {true, false}) {
        client.stop->store(stopped);
        primary->route("/v1/catalog.json", {{.status = 500}});
        now += kCatalogRefreshInterval;
        EXPECT_EQ(refresh(), (CatalogRefreshOutcome{true, false})) << stopped;
        EXPECT_EQ(fs::exists(home / "catalog.degraded.json"), !stopped) << stopped;
        EXPECT_EQ(read_bytes(home / "catalog.json"), cached) << stopped;
    }
    // Even the failing server logs no failed refresh, because a valid cache was there to fall back
    // on.
    EXPECT_EQ(desktop_log(home.path()).find("refresh failed"), std::string::npos);
}

// Walks through the three possible sources in turn: a URL from the environment, the seeded cache
// file, and none.
TEST_F(Seeding, CatalogSourceForKernels) {
    sidecar::SidecarHost host;
    host.resource_dir = resources.path();
    put(resources.path(), "shipped", 5);
    {
        ScopedEnv url("VESTRAL_CATALOG_URL", " https://catalog.test/v1/other.json ");
        auto source = sidecar::catalog_source_env(trust, host);
        ASSERT_TRUE(std::holds_alternative<sidecar::CatalogUrlSource>(source));
        // The URL is passed on as it was set, blanks included, and choosing it skips seeding, so
        // no cache file appears.
        EXPECT_EQ(std::get<sidecar::CatalogUrlSource>(source).url, " https://catalog.test/v1/other.json ");
        EXPECT_FALSE(fs::exists(cache_path));
    }
    // A value of nothing but blanks counts as not set, so the shipped catalog is seeded instead.
    ScopedEnv blank("VESTRAL_CATALOG_URL", " \t");
    auto source = sidecar::catalog_source_env(trust, host);
    ASSERT_TRUE(std::holds_alternative<sidecar::SeededCatalogSource>(source));
    EXPECT_EQ(std::get<sidecar::SeededCatalogSource>(source).file, cache_path);
    // The file is local, but its identity stays the URL the manifest was signed for.
    EXPECT_EQ(std::get<sidecar::SeededCatalogSource>(source).identity, trust.default_catalog_url());

    auto tray = load_catalog_for_tray(trust, {}, home.path(), source);
    ASSERT_TRUE(tray && *tray) << (tray ? "none" : tray.error());
    EXPECT_EQ((*tray)->models.at(0).id, "moonshine-tiny");
    // The result has two layers: an error outside, and inside an optional that is empty when there
    // is no catalog. No source gives the empty optional, not an error.
    EXPECT_EQ(load_catalog_for_tray(trust, {}, home.path(), std::monostate{}), std::nullopt);

    // Both places must be emptied, since the earlier seeding left a cache that would serve by
    // itself.
    host.resource_dir = home / "nothing";
    fs::remove(cache_path);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(sidecar::catalog_source_env(trust, host)));
    // Every kernel start, tray refresh and backend query asks again; the reason is logged once.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(sidecar::catalog_source_env(trust, host)));
    const std::string line = "catalog: No bundled catalog and no usable signed catalog cache.";
    const std::string log = desktop_log(home.path());
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos);
    // The second search starts just past the first match, so finding nothing proves the line was
    // logged exactly once.
    EXPECT_EQ(log.find(line, first + line.size()), std::string::npos) << log;
}

class CatalogCommands : public testing::TwoOrigins {
protected:
    CatalogCommands() {
        auto& states = h.app.states();
        states.manage<desktop::DownloadAccelState>("accel");
        sidecar::SidecarHost host;
        host.resource_dir = resources.path();
        states.manage<sidecar::SidecarHost>("host", std::move(host));
    }
    void SetUp() override {
        TwoOrigins::SetUp();
        // DesktopCatalog is given trust and client, so it is registered after the base SetUp
        // rather than in the constructor with the other states.
        h.app.states().manage<DesktopCatalog>("catalog", trust, client);
    }
    // Puts the outcome in front of the JSON, so one string comparison checks both. Error texts are
    // JSON strings too, which is why the expected ones carry quotes.
    std::string answer(const std::string& command, const std::string& args) {
        auto out = h.call(command, args);
        if (!out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }

    TempDir resources;
    ScopedEnv home_env{"VESTRAL_HOME", home.path().string()};
    // Members are destroyed in reverse order, so the app goes away while VESTRAL_HOME still names
    // the test's folder.
    vestral::testing::InvokeHarness h;
};

TEST_F(CatalogCommands, ActiveCatalogAndRefresh) {
    EXPECT_EQ(answer("active_catalog_json", "{}"), R"(err "No bundled catalog and no usable signed catalog cache.")");
    const std::string catalog = testing::catalog_document("shipped");
    testing::write_pair(resources.path(), catalog, keys.manifest(catalog, location, 5));
    // The command answers with the catalog's text as one JSON string, not as a nested object, so
    // the expected value is encoded once more.
    EXPECT_EQ(answer("active_catalog_json", "{}"), "ok " + json::to_text(catalog));

    serve(*primary, 6);
    EXPECT_EQ(answer("refresh_model_catalog", R"({"ignored":1})"), R"(ok {"attempted":true,"changed":true})");
    EXPECT_EQ(answer("refresh_model_catalog", "{}"), R"(ok {"attempted":false,"changed":false})");
    EXPECT_EQ(answer("active_catalog_json", "{}"), "ok " + json::to_text(testing::catalog_document("epoch 6")));

    // All three variables are cleared so that no home can be found. The refresh then reports that
    // error although it is still within the six hours, so the home is looked up before the
    // throttle applies.
    ScopedEnv no_home("VESTRAL_HOME", std::nullopt), no_profile("HOME", std::nullopt), no_user("USERPROFILE", std::nullopt);
    const std::string unresolved =
        R"(err "Could not determine the Vestral home directory. Set VESTRAL_HOME to a writable directory.")";
    EXPECT_EQ(answer("active_catalog_json", "{}"), unresolved);
    EXPECT_EQ(answer("refresh_model_catalog", "{}"), unresolved);
}

TEST_F(CatalogCommands, UnverifiedShippedBytesAreAnsweredAsValidText) {
    // The new home has no cache, so the unsigned shipped file is the only catalog left to answer
    // with.
    ScopedEnv other_home("VESTRAL_HOME", (home.path() / "fresh").string());
    write_bytes(resources.path() / "catalog.json", "{\"models\":[\"\xff\"]}");
    // The byte 0xff can never occur in UTF-8, so it is replaced by U+FFFD, which is encoded as EF
    // BF BD. Otherwise the JSON answer would not be valid text.
    EXPECT_EQ(answer("active_catalog_json", "{}"), "ok " + json::to_text(std::string("{\"models\":[\"\xef\xbf\xbd\"]}")));
}

TEST_F(CatalogCommands, TrayReadsTheCatalogKernelsAreGiven) {
    desktop::DesktopTraySources sources(h.app);
    // Without a catalog the tray gets no list at all, which differs from an empty one. The same
    // sources object finds the catalog once it is on disk.
    EXPECT_EQ(sources.catalog_models(home.path()), std::nullopt);
    const std::string catalog = testing::catalog_document("shipped");
    testing::write_pair(resources.path(), catalog, keys.manifest(catalog, location, 5));
    const auto models = sources.catalog_models(home.path());
    ASSERT_TRUE(models);
    ASSERT_EQ(models->size(), 1u);
    EXPECT_EQ(models->front().id, "moonshine-tiny");
    EXPECT_EQ(models->front().kind, "asr-model");
}

TEST_F(CatalogCommands, DownloadAccelerationPicksTheFirstOrigin) {
    const std::string on_mirror = mirror->origin() + "/v1/catalog.json";
    CatalogEnv user_choice(mirror->origin(), "global");
    // Before the switch is used, the mirror from the environment is the only URL. Either setting
    // of the switch then lists both origins and decides only which comes first.
    EXPECT_EQ(catalog_transport_urls(trust, location), std::vector<std::string>{on_mirror});
    EXPECT_EQ(answer("desktop_set_download_accel", R"({"enabled":true})"), "ok null");
    EXPECT_EQ(catalog_transport_urls(trust, location), (std::vector<std::string>{on_mirror, location}));
    EXPECT_EQ(answer("desktop_set_download_accel", R"({"enabled":false})"), "ok null");
    EXPECT_EQ(catalog_transport_urls(trust, location), (std::vector<std::string>{location, on_mirror}));
}

}  // namespace
}  // namespace vestral::catalog_sync
