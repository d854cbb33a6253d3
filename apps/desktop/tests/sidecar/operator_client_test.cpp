// The operator client against a loopback TLS peer whose certificate the test made and pins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/self_signed_certificate.h"
#include "full_listener.h"
#include "https/local_https_server.h"
#include "https/test_pki.h"
#include "sidecar/operator_client.h"
#include "test_support.h"

namespace vestral::sidecar {
namespace {

using vestral::testing::CannedResponse;
using vestral::testing::FullListener;

// A request to `server`'s route, pinned to the certificate it presents.
OperatorRequest request_to(const vestral::testing::LocalHttpsServer& server, const vestral::testing::TestPki& pki,
                           const std::string& path) {
    const std::string origin = server.origin();
    return OperatorRequest{"127.0.0.1", static_cast<uint16_t>(std::stoul(origin.substr(origin.rfind(':') + 1))),
                           certificate_pem_fingerprint(vestral::testing::read_bytes(pki.server_cert)).value(), "GET", path,
                           "admin-token", ""};
}

// Each byte of the reply's body comes well within the call's limit, the reply as a whole in
// about three seconds: it is taken only when the whole call may last that long.
TEST(OperatorClient, ATricklingReplyEndsAtTheCallsWholeLimit) {
    vestral::testing::TempDir dir;
    const vestral::testing::TestPki pki = vestral::testing::make_test_pki(dir.path());
    vestral::testing::LocalHttpsServer server(pki.server_cert, pki.server_key);
    const std::string body(20, 'x');
    server.route("/v1/runtime/runs", {CannedResponse{200, body, false, "", 1, std::chrono::milliseconds(150)}});
    OperatorRequest request = request_to(server, pki, "/v1/runtime/runs");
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

// The body is the Content-Length bytes its head announces, taken as soon as they are in, even
// from a server that then keeps the connection open; without a length it runs to the end.
TEST(OperatorClient, TheBodyIsTheLengthItsHeadAnnounces) {
    vestral::testing::TempDir dir;
    const vestral::testing::TestPki pki = vestral::testing::make_test_pki(dir.path());
    vestral::testing::LocalHttpsServer server(pki.server_cert, pki.server_key);
    const std::string large(3 * 8192 + 5, 'x');
    struct Case {
        CannedResponse answer;
        std::optional<std::string> body;  // nothing: refused with `error`
        std::string error;
    } cases[] = {
        {{.body = "{}", .stall = true}, "{}", ""},
        {{.body = large, .piece_size = 8192, .stall = true}, large, ""},
        {{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}{\"more\":1}"}, "{}", ""},
        {{.body = "short", .announced_length = 9}, std::nullopt, "Vestral remote response body was incomplete."},
        {{.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"to\":\"end\"}"}, R"({"to":"end"})", ""},
        {{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}"}, std::nullopt,
         "Vestral remote response was not valid HTTP."},
    };
    OperatorRequest request = request_to(server, pki, "/v1/pairing/requests");
    for (const Case& c : cases) {
        server.route("/v1/pairing/requests", {c.answer});
        auto reply = send_operator_request(request);
        if (c.body) {
            EXPECT_EQ(reply ? reply->body : "refused: " + reply.error(), *c.body);
        } else {
            EXPECT_EQ(reply ? "took: " + reply->body : reply.error(), c.error);
        }
    }
}

// The call's limit is zero, so its connect may not wait at all. Once a connect is seen waiting,
// the queue makes room: one that waits gets in when the system resends its opening (well within
// the five seconds a connect may take at most) and then times out in the handshake instead.
TEST(OperatorClient, AConnectThatIsNotTakenEndsAtTheCallsLimit) {
    FullListener listener;
    const OperatorRequest request{"127.0.0.1", listener.port(), std::string(64, '0'), "GET", "/health", "admin-token", "",
                                  std::chrono::seconds(0)};
    std::atomic<bool> returned = false;
    std::thread room([&] {
        while (!returned && !listener.has_a_waiting_connect()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        listener.make_room();
    });
    auto reply = send_operator_request(request);
    returned = true;
    room.join();
    ASSERT_FALSE(reply) << "connected to a listener that took nothing";
    EXPECT_EQ(reply.error(), "Timed out connecting to the Vestral remote server.");
}

}  // namespace
}  // namespace vestral::sidecar
