// Fetching and verifying catalogs: local locations, and HTTPS locations against two local
// servers standing for the default and the mirror origin.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "catalog/catalog_error.h"
#include "catalog_sync/catalog_fetch.h"
#include "catalog_sync_fixture.h"
#include "test_support.h"

namespace vestral::catalog_sync {
namespace {

using vestral::testing::CannedResponse;
using testing::CatalogEnv;
using testing::CatalogKeys;
using vestral::testing::TempDir;
using vestral::testing::write_bytes;

// Folds success and failure into one string, so a single EXPECT_EQ checks the outcome and, on a
// mismatch, prints the real error. A success shows only its epoch; tests that care about the
// catalog, key id or manifest check those fields separately.
std::string display(const std::expected<FetchedCatalog, catalog::CatalogError>& result) {
    return result ? "epoch " + std::to_string(result->signature.catalog_epoch) : catalog::fmt_catalog_error(result.error());
}

// One temporary folder plays two parts here: it holds the catalogs to read, and it is the last
// argument of the fetch, where the stored epoch floor "catalog.epoch" is looked up.
class LocalCatalogFetch : public ::testing::Test {
protected:
    // Must stay declared before trust, whose initializer calls it; members are built in
    // declaration order.
    CatalogKeys keys;
    catalog::CatalogTrust trust = keys.trust();
    TempDir dir;
    // Sharing its name with the namespace is harmless: a name in front of "::" is looked up among
    // namespaces and types only, so catalog::kLocalDevCatalogKeyId still resolves inside the
    // tests.
    std::string catalog = testing::catalog_document("local");
};

TEST_F(LocalCatalogFetch, FilesAndFileUrls) {
    // The manifest is signed for the very string that is later passed as the location.
    const auto path = testing::write_pair(dir / "dev", catalog, keys.manifest(catalog, (dir / "dev/catalog.json").string(), 3, true));
    write_bytes(dir / "catalog.epoch", "abc");  // the local-development key never reads the floor

    auto by_path = fetch_verified_catalog(trust, {}, path.string(), dir.path());
    ASSERT_TRUE(by_path) << display(by_path);
    EXPECT_EQ(by_path->catalog, catalog);
    EXPECT_EQ(by_path->signature.key_id, catalog::kLocalDevCatalogKeyId);

    const std::string url = "file://" + (dir / "prod/catalog.json").string();
    testing::write_pair(dir / "prod", catalog, keys.manifest(catalog, url, 3));
    // The unreadable "abc" floor is still on disk. Under the production key it fails the fetch
    // instead of counting as no floor, which would let any epoch in.
    EXPECT_EQ(display(fetch_verified_catalog(trust, {}, url, dir.path())),
              "Model catalog security check failed for '" + url +
                  "': Invalid catalog signature manifest field 'catalog_epoch': could not parse stored epoch: "
                  "invalid digit found in string");
    // A trailing newline in the stored floor is accepted, and epoch 3 passes a floor of 2.
    write_bytes(dir / "catalog.epoch", "2\n");
    EXPECT_EQ(display(fetch_verified_catalog(trust, {}, url, dir.path())), "epoch 3");
}

TEST_F(LocalCatalogFetch, Failures) {
    const auto missing = (dir / "none/catalog.json").string();
    std::filesystem::create_directories(dir / "lonely");
    write_bytes(dir / "lonely/catalog.json", catalog);
    const auto lonely = (dir / "lonely/catalog.json").string();
    struct Row {
        std::string location;
        std::string message;
    } rows[] = {
        {"http://catalog.test/v1/catalog.json",
         "Could not read model catalog 'http://catalog.test/v1/catalog.json': catalog URLs must use https://; "
         "http:// is not accepted"},
        {missing, "Could not read model catalog '" + missing + "': No such file or directory (os error 2)"},
        {"HTTPS://catalog.test/v1/catalog.json",
         "Could not read model catalog 'HTTPS://catalog.test/v1/catalog.json': No such file or directory (os error 2)"},
        {lonely, "Model catalog security check failed for '" + lonely + "': Could not read model catalog '" +
                     (dir / "lonely/catalog.signature.json").string() + "': No such file or directory (os error 2)"},
    };
    for (const auto& row : rows) EXPECT_EQ(display(fetch_verified_catalog(trust, {}, row.location, dir.path())), row.message);
}

// Each fetch uses the default location, which lies on the primary server; unless an endpoint is
// pinned, it races that origin against the mirror.
class CatalogRace : public testing::TwoOrigins {
protected:
    std::expected<FetchedCatalog, catalog::CatalogError> fetch() {
        return fetch_verified_catalog(trust, client, location, home.path());
    }
};

TEST_F(CatalogRace, OneOriginFailingLeavesTheOther) {
    // The primary gets no routes and therefore answers 404, leaving the mirror's pair as the only
    // one that can verify.
    serve(*mirror, 8);
    EXPECT_EQ(display(fetch()), "epoch 8");
}

TEST_F(CatalogRace, BothFailingReportsARacerErrorForTheLocation) {
    const std::string message = display(fetch());
    // Either racer's error may be the one reported, so the expected prefix stops before the port.
    // The quoted name is the requested location in both cases.
    EXPECT_TRUE(message.starts_with("Could not read model catalog '" + location +
                                    "': HTTP status client error (404 Not Found) for url (https://127.0.0.1:"))
        << message;
}

TEST_F(CatalogRace, FirstVerifiedAnswerWinsOverANewerSlowOne) {
    // The catalog is longer than 256 bytes, so the primary needs several delayed pieces while the
    // mirror answers at once.
    serve(*primary, 9, CannedResponse{.piece_size = 256, .piece_delay = std::chrono::milliseconds(500)});
    serve(*mirror, 8);
    EXPECT_EQ(display(fetch()), "epoch 8");
    // The winner still meets the floor, checked after the race.
    write_bytes(home / "catalog.epoch", "10\n");
    // Both served epochs are below 10, yet the message names 8: the rejected winner ends the
    // fetch, with no falling back to the slower epoch 9.
    EXPECT_EQ(display(fetch()),
              "Model catalog security check failed for '" + location + "': Catalog epoch rollback rejected: received 8, highest seen 10");
}

// A loser still inside its GET when the process ends is stopped and waited for, so the process
// ends cleanly instead of tearing the HTTP client down under it.
TEST_F(CatalogRace, ALoserStillRunningAtExitIsStoppedBeforeTheProcessEnds) {
    // This style runs the test binary again for the child instead of continuing from a bare fork,
    // so the child builds its own fixture and server threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            serve(*primary, 9, CannedResponse{.piece_size = 64, .piece_delay = std::chrono::seconds(2)});
            serve(*mirror, 8);
            std::exit(display(fetch()) == "epoch 8" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CatalogRace, AStoppedFetchEndsAsAFailure) {
    // Pinning leaves one racer, which makes the URL inside the error predictable.
    CatalogEnv pinned(primary->origin(), std::nullopt);
    serve(*primary, 9, CannedResponse{.piece_size = 64, .piece_delay = std::chrono::seconds(2)});
    // The flag is raised before the fetch begins, so this covers a stop that is already set; the
    // next test raises it in mid-transfer.
    client.stop->store(true);
    EXPECT_EQ(display(fetch()), "Could not read model catalog '" + location + "': error sending request for url (" +
                                    location + "): the transfer was stopped");
}

// Quitting sets the settings' stop while both racers wait on servers that never answer: the
// fetch ends as a failure instead of holding the exit for its time-outs.
TEST_F(CatalogRace, AStopWhileBothOriginsHangEndsTheRace) {
    const vestral::testing::CannedResponse silent{.raw = "", .stall = true};
    primary->route("/v1/catalog.json", {silent});
    mirror->route("/v1/catalog.json", {silent});
    // The fetch blocks, so it gets its own thread. The spin below waits until both servers have
    // logged a request; stopping earlier could end the race before both racers are waiting on a
    // server.
    auto running = std::async(std::launch::async, [&] { return display(fetch()); });
    while (primary->requests().empty() || mirror->requests().empty()) std::this_thread::yield();
    client.stop->store(true);
    // Bounds the wait, so a stop that is ignored shows up as a failed assertion.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string message = running.get();
    // Either racer may supply the error, so only the shared part of the text is checked.
    EXPECT_NE(message.find("the transfer was stopped"), std::string::npos) << message;
}

TEST_F(CatalogRace, PinnedOriginIsFetchedAlone) {
    // The trailing slash must be tolerated, and the pin must outrank "global", which alone would
    // put the primary first.
    CatalogEnv pinned(mirror->origin() + "/", "global");
    serve(*primary, 7);
    serve(*mirror, 8);
    EXPECT_EQ(display(fetch()), "epoch 8");
    EXPECT_TRUE(primary->requests().empty());
    // The exact list also fixes the order, catalog before signature, and rules out repeated
    // requests.
    EXPECT_EQ(mirror->requests(), (std::vector<std::string>{"/v1/catalog.json", "/v1/catalog.signature.json"}));
}

TEST_F(CatalogRace, ClientReadsTextFollowsRedirectsAndAcceptsStatusesBelow400) {
    CatalogEnv pinned(primary->origin(), std::nullopt);
    const std::string catalog = testing::catalog_document("text");
    const std::string manifest = keys.manifest(catalog, location, 5);
    // Builds UTF-16LE by hand: the byte order mark, then each character followed by a zero byte,
    // which is right only while the manifest is plain ASCII. The header below claims latin1, so
    // the mark has to win.
    std::string utf16 = "\xFF\xFE";
    for (char c : manifest) utf16 += std::string{c, '\0'};
    primary->route("/v1/catalog.json", {{.status = 302, .extra_headers = "Location: /v1/moved.json\r\n"}});
    primary->route("/v1/moved.json", {{.status = 203, .body = catalog}});
    primary->route("/v1/catalog.signature.json",
                   {{.status = 300, .body = utf16, .extra_headers = "Content-Type: application/json; charset=latin1\r\n"}});
    auto fetched = fetch();
    ASSERT_EQ(display(fetched), "epoch 5");
    // The manifest comes back as the decoded text, not as the UTF-16 bytes that were sent.
    EXPECT_EQ(fetched->manifest, manifest);

    // A redirect may not leave TLS, even to the same host.
    const std::string plain = "http" + primary->origin().substr(5) + "/v1/moved.json";
    primary->route("/v1/catalog.json", {{.status = 302, .extra_headers = "Location: " + plain + "\r\n"}});
    const std::string refused = display(fetch());
    EXPECT_TRUE(refused.starts_with("Could not read model catalog '" + location + "': ")) << refused;
    EXPECT_NE(refused.find("Protocol \"http\" not supported"), std::string::npos) << refused;
}

TEST_F(CatalogRace, FailuresOfOnePair) {
    CatalogEnv pinned(primary->origin(), std::nullopt);
    // Half of the 400 ms pause between pieces, so the time-out strikes while the catalog body is
    // still arriving. No signature is routed yet, as the catalog fails first.
    client.body_timeout = std::chrono::milliseconds(200);
    const std::string catalog = testing::catalog_document("slow");
    primary->route("/v1/catalog.json", {{.body = catalog, .piece_size = 256, .piece_delay = std::chrono::milliseconds(400)}});
    EXPECT_EQ(display(fetch()), "Could not read model catalog '" + location + "': error sending request for url (" +
                                    location + "): the body did not arrive within 200 ms");

    // Raised again so that the remaining cases fail for their own reasons and not for slowness.
    client.body_timeout = std::chrono::seconds(60);
    primary->route("/v1/catalog.json", {{.body = catalog}});
    // Signed with the local-development key, which the trust does hold. For an HTTPS location its
    // id is still refused as unknown.
    primary->route("/v1/catalog.signature.json", {{.body = keys.manifest(catalog, location, 5, true)}});
    EXPECT_EQ(display(fetch()), "Model catalog security check failed for '" + location +
                                    "': Unknown catalog signature key id 'sweqwje-hmmcikq-yhaew-kuc-e6'");

    // The signature route from the previous step stays in place; the status alone ends this fetch,
    // before any signature check.
    primary->route("/v1/catalog.json", {{.status = 503, .body = "busy"}});
    EXPECT_EQ(display(fetch()), "Could not read model catalog '" + location +
                                    "': HTTP status server error (503 Service Unavailable) for url (" + location + ")");
}

}  // namespace
}  // namespace vestral::catalog_sync
