// The GET client against answers a peer can shape at will: interim heads, framing read two
// ways, bodies cut short, and a source that goes silent mid-body.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "held_lookup.h"
#include "local_https_server.h"
#include "test_pki.h"
#include "test_support.h"
#include "updater/http_get.h"

namespace vestral::desktop {
namespace {

using vestral::testing::CannedResponse;
using vestral::testing::LocalHttpsServer;
using vestral::testing::TempDir;

class HttpGetPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        pki_ = new vestral::testing::TestPki(vestral::testing::make_test_pki(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete dir_;
    }

    std::string url(const std::string& path) const { return server_.origin() + path; }

    // The body, or the failure's text.
    std::string fetch(const std::string& path) {
        auto r = http_get({.url = url(path),
                           .user_agent = "test",
                           .ca_file = pki_->ca_pem,
                           .max_body_bytes = 1 << 20,
                           .response_timeout = std::chrono::milliseconds(60000),
                           .body_timeout = body_timeout_});
        return r ? *r : r.error().text;
    }

    static inline TempDir* dir_ = nullptr;
    static inline vestral::testing::TestPki* pki_ = nullptr;
    LocalHttpsServer server_{pki_->server_cert, pki_->server_key};
    std::chrono::milliseconds body_timeout_{60000};
};

std::string interim_heads(int n) {
    std::string heads;
    for (int i = 0; i < n; ++i) heads += "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
    return heads;
}

// Interim heads are skipped up to a bound; one that never stops sending them gets an error, not a
// request that lasts as long as it likes.
TEST_F(HttpGetPeer, InterimHeadsAreSkippedUpToABound) {
    const struct {
        int heads;
        std::string expected;
    } rows[] = {
        {1, "ok"},
        {kMaxInterimResponses, "ok"},
        {kMaxInterimResponses + 1,
         "Request to " + url("/a") + " failed: more than 8 interim responses came before the response"},
    };
    for (const auto& row : rows) {
        server_.route("/a", {{.status = 200, .body = "ok", .interim_heads = interim_heads(row.heads)}});
        EXPECT_EQ(fetch("/a"), row.expected) << row.heads;
    }
}

// A body whose end could be read two ways or that ends before its framing says is no answer,
// and a head without bounds is cut off with a plain reason.
TEST_F(HttpGetPeer, AnswersFramedTwoWaysCutShortOrUnboundedFail) {
    const std::string two_ways = "The response from " + url("/p") + " states its length in two ways";
    const std::string failed = "Request to " + url("/p") + " failed: ";
    std::string many_fields;
    while (many_fields.size() < 310000) many_fields += "X-Field: value\r\n";
    const std::string chunked_abc = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
    const struct {
        std::string raw;
        std::string expected;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc", "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nabcde", two_ways},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", two_ways},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3, 5\r\n\r\nabcde", two_ways},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", two_ways},
        // A status that fails the request keeps its own text.
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nabcde", "304 Not Modified"},
        // An interim head's fields are not the answer's.
        {"HTTP/1.1 103 Early Hints\r\nContent-Length: 7\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", failed + "transfer closed with 7 bytes remaining to read"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", failed + "transfer closed with outstanding read data remaining"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc\r\n",
         failed + "Too long hexadecimal number in chunked-encoding"},
        // A head that never ends stays bounded.
        {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(200000, 'a'), failed + "a line of the response head is too long"},
        {"HTTP/1.1 200 " + std::string(200000, 'a'), failed + "a line of the response head is too long"},
        {"HTTP/1.1 200 OK\r\n" + many_fields, failed + "Too large response headers: 307201 > 307200"},
        // Fields after a chunked body: a few pass, and endless ones meet the body's limit.
        {chunked_abc + "X-Checksum: 1\r\n\r\n", "abc"},
        {chunked_abc + many_fields + many_fields + many_fields + many_fields + "\r\n",
         "The response from " + url("/p") + " exceeds the limit of 1048576 bytes"},
    };
    for (const auto& row : rows) {
        server_.route("/p", {{.raw = row.raw}});
        EXPECT_EQ(fetch("/p"), row.expected) << row.raw;
    }
}

// Redirects never leave TLS and a loop of them ends.
TEST_F(HttpGetPeer, RedirectsStayOnTlsAndALoopEnds) {
    const std::string plain = "http" + server_.origin().substr(5) + "/p";
    server_.route("/loop", {{.status = 302, .extra_headers = "Location: /loop\r\n"}});
    server_.route("/plain", {{.status = 302, .extra_headers = "Location: " + plain + "\r\n"}});
    EXPECT_EQ(fetch("/loop"), "Request to " + url("/loop") + " failed: Maximum (10) redirects followed");
    EXPECT_EQ(server_.requests().size(), 11u);
    EXPECT_EQ(fetch("/plain"), "Request to " + url("/plain") + " failed: Protocol \"http\" not supported or disabled in libcurl");
    EXPECT_EQ(server_.requests().size(), 12u);
}

// A source that goes silent mid-body runs into the body wait.
TEST_F(HttpGetPeer, ASourceSilentMidBodyRunsIntoTheBodyWait) {
    body_timeout_ = std::chrono::milliseconds(300);
    server_.route("/p", {{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", .stall = true}});
    EXPECT_EQ(fetch("/p"), "Request to " + url("/p") + " failed: the body did not arrive within 300 ms");
}

// A stop ends a GET whose server name is still being looked up; the look-up, which nothing can
// stop, finishes on its own.
TEST_F(HttpGetPeer, AStopDuringTheNameLookUpEndsTheGet) {
    const std::string held_url = std::string("https://") + vestral::testing::kHeldHost + "/p";
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        vestral::testing::wait_for_held_lookup();
        stop = true;
    });
    auto r = http_get({.url = held_url, .user_agent = "test", .max_body_bytes = 1, .stop = &stop});
    EXPECT_EQ(r ? *r : r.error().text, "Request to " + held_url + " failed: the transfer was stopped");
    EXPECT_TRUE(vestral::testing::lookup_held());
    vestral::testing::release_held_lookups();
    stopper.join();
}

}  // namespace
}  // namespace vestral::desktop
