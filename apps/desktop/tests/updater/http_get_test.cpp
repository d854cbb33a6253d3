// The GET client against answers a peer can shape at will: interim heads, framing read two
// ways, bodies cut short, and a source that goes silent mid-body.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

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

}  // namespace
}  // namespace vestral::desktop
