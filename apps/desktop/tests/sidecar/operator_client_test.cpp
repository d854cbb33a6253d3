// The operator client against a loopback TLS peer whose certificate the test made and pins.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/self_signed_certificate.h"
#include "https/local_https_server.h"
#include "https/test_pki.h"
#include "sidecar/operator_client.h"
#include "test_support.h"

namespace vestral::sidecar {
namespace {

using vestral::testing::CannedResponse;

// Each byte of the reply's body comes well within the call's limit, the reply as a whole in
// about three seconds: it is taken only when the whole call may last that long.
TEST(OperatorClient, ATricklingReplyEndsAtTheCallsWholeLimit) {
    vestral::testing::TempDir dir;
    const vestral::testing::TestPki pki = vestral::testing::make_test_pki(dir.path());
    vestral::testing::LocalHttpsServer server(pki.server_cert, pki.server_key);
    const std::string body(20, 'x');
    server.route("/v1/runtime/runs", {CannedResponse{200, body, false, "", 1, std::chrono::milliseconds(150)}});
    const std::string origin = server.origin();
    OperatorRequest request{"127.0.0.1", static_cast<uint16_t>(std::stoul(origin.substr(origin.rfind(':') + 1))),
                            certificate_pem_fingerprint(vestral::testing::read_bytes(pki.server_cert)).value(), "GET",
                            "/v1/runtime/runs", "admin-token", ""};
    struct Case {
        std::chrono::seconds limit;
        bool arrives;
    } cases[] = {{std::chrono::seconds(1), false}, {std::chrono::seconds(60), true}};
    for (const Case& c : cases) {
        request.limit = c.limit;
        auto reply = send_operator_request(request);
        if (c.arrives) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->body, body);
        } else {
            ASSERT_FALSE(reply) << "the trickled reply was taken whole";
            EXPECT_EQ(reply.error(), "Timed out waiting for Vestral remote response.");
        }
    }
}

}  // namespace
}  // namespace vestral::sidecar
