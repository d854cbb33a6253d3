/*
 * Tests a one-shot HTTP call to a loopback port, first its reply parser and request text alone,
 * then whole calls against real sockets. In most socket tests a second thread plays the peer while
 * the test thread blocks in the call. That thread is joined before the first ASSERT, since a
 * failed ASSERT returns from the test and destroying a joinable std::thread ends the process.
 * Errors are compared as text because their opening words tell a failed connect from a failed
 * read. The remaining tests cover how a port is held for the kernel, its command line, its token
 * and the check of the provider it reports.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/io_error.h"
#include "common/unique_fd.h"
#include "full_listener.h"
#include "loopback_listener.h"
#include "sidecar/daemon_process.h"
#include "sidecar/daemon_supervisor.h"
#include "sidecar/loopback_http.h"

namespace vestral::sidecar {
namespace {

using vestral::testing::LoopbackListener;

TEST(LoopbackExchange, ReadsStatusAndBodyOrRefusesTheStatusLine) {
    struct Case {
        std::string raw;
        // Empty means the reply must be refused, and body_or_error then holds the error instead of
        // the body.
        std::optional<uint16_t> status;
        std::string body_or_error;
    };
    // The body starts after the first blank line, so a later blank line stays in it, and a reply
    // cut off inside its headers still gives its status with an empty body. 70000 does not fit
    // uint16_t and must be refused, not wrapped to 4464. A refusal quotes the first line only, so
    // "body" is absent from the error for "abc".
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}\r\n\r\nmore", 200, "{\"a\":1}\r\n\r\nmore"},
        {"HTTP/1.1 503 Busy\r\nX: y", 503, ""},
        {"HTTP/1.1 +204 No", 204, ""},
        {"HTTP/1.1 abc\r\n\r\nbody", std::nullopt, "unexpected health probe response: HTTP/1.1 abc"},
        {"", std::nullopt, "unexpected health probe response: "},
        {"HTTP/1.1 70000 Big\r\n\r\n", std::nullopt, "unexpected health probe response: HTTP/1.1 70000 Big"},
    };
    for (const auto& c : cases) {
        auto reply = parse_loopback_reply(c.raw, "health");
        if (c.status) {
            ASSERT_TRUE(reply) << c.raw;
            EXPECT_EQ(reply->status, *c.status);
            EXPECT_EQ(reply->body, c.body_or_error);
        } else {
            ASSERT_FALSE(reply) << c.raw;
            EXPECT_EQ(reply.error(), c.body_or_error);
        }
    }
}

TEST(LoopbackExchange, RequestTextIsExact) {
    // Without a body there is neither a Content-Type nor a Content-Length header.
    EXPECT_EQ(loopback_request_text("127.0.0.1:9", "GET", "/health", std::nullopt),
              "GET /health HTTP/1.1\r\nHost: 127.0.0.1:9\r\nConnection: close\r\nAccept: application/json\r\n\r\n");
    // An empty body is not the same as none: it still sends the content type and a length of 0.
    EXPECT_EQ(loopback_request_text("127.0.0.1:9", "POST", "/v1/models/default", std::string()),
              "POST /v1/models/default HTTP/1.1\r\nHost: 127.0.0.1:9\r\nConnection: close\r\nAccept: "
              "application/json\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");
}

TEST(LoopbackExchange, APeerThatNeverClosesIsTimedOut) {
    LoopbackListener listener;
    std::thread holder([&] {
        const UniqueFd fd = listener.accept();
        // The status line is complete but the headers never end, so a 200 already received must
        // not turn the timeout into a success.
        const char partial[] = "HTTP/1.1 200 OK\r\n";
        (void)!write(fd.get(), partial, sizeof partial - 1);
        char buf[256];
        // The descriptor has to stay open here, because closing it would end the reply. The read
        // returns 0 once the client closes its side, which lets the join below finish.
        while (read(fd.get(), buf, sizeof buf) > 0) {
        }  // until the client gives up
    });
    auto reply = loopback_http_request(listener.address(), "GET", "/health", std::nullopt, 1, "health");
    holder.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "could not read health probe response: " + IoError::from_errno(ETIMEDOUT).to_string());
}

// A squatter on the kernel's port that trickles bytes: each read gets something well within any
// per-read timeout, so only a deadline for the whole exchange and a cap on the reply end it. The
// squatter ends the reply itself, which would make it a success, only after eight times the
// call's timeout or twice the cap.
TEST(LoopbackExchange, ATricklingPeerIsCutByTheDeadlineAndTheCap) {
    struct Case {
        std::chrono::milliseconds pause;
        std::size_t piece;
        std::size_t pieces;
        std::string error;
    };
    constexpr std::size_t kBig = 64 * 1024;
    // The first case would take 80 pieces at 100 ms, about 8 s against a limit of 1 s, so the
    // deadline ends it. The second sends without pause, so the size cap is reached first.
    const Case cases[] = {
        {std::chrono::milliseconds(100), 1, 80,
         "could not read health probe response: " + IoError::from_errno(ETIMEDOUT).to_string()},
        {std::chrono::milliseconds(0), kBig, 2 * kLoopbackReplyLimit / kBig,
         "could not read health probe response: the reply exceeds " + std::to_string(kLoopbackReplyLimit) + " bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        LoopbackListener listener;
        std::thread trickler([&] {
            const UniqueFd fd = listener.accept();
            // Only the first piece carries the status line, so the trickle would parse as a 200 if
            // it were taken whole.
            std::string piece = "HTTP/1.1 200 OK\r\n" + std::string(c.piece, 'x');
            // MSG_NOSIGNAL turns a send to a client that has hung up into an error that ends the
            // loop; otherwise SIGPIPE would kill the test process.
            for (std::size_t sent = 0; sent < c.pieces && send(fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL) > 0; ++sent) {
                std::this_thread::sleep_for(c.pause);
                piece.assign(c.piece, 'x');
            }
            // The end of the reply, once the client has let go of the request.
            ::shutdown(fd.get(), SHUT_WR);
            // Reads the request away before the descriptor closes, since closing a socket with
            // unread input resets the connection and could cost the client the end of the reply.
            char buf[256];
            while (read(fd.get(), buf, sizeof buf) > 0) {
            }
        });
        auto reply = loopback_http_request(listener.address(), "GET", "/health", std::nullopt, 1, "health");
        trickler.join();
        ASSERT_FALSE(reply) << "the whole trickle was taken";
        EXPECT_EQ(reply.error(), c.error);
    }
}

TEST(LoopbackExchange, NoListenerIsAConnectError) {
    // The reservation stays alive through the call, so no other process can start answering on
    // this port meanwhile.
    auto reserved = reserve_loopback_port();
    ASSERT_TRUE(reserved);
    auto reply = loopback_http_request(reserved->address, "GET", "/health", std::nullopt, 1, "health");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("could not connect to " + reserved->address + ": ")) << reply.error();
}

// The queue makes room after the call's one-second limit: a connect that waits past the limit gets
// in and fails later, in the send, instead of at the connect.
TEST(LoopbackExchange, AConnectThatIsNotTakenEndsAtTheCallsDeadline) {
    vestral::testing::FullListener listener;
    const std::string address = "127.0.0.1:" + std::to_string(listener.port());
    std::thread room([&listener] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        listener.make_room();
    });
    auto reply = loopback_http_request(address, "GET", "/health", std::nullopt, 1, "health");
    room.join();
    ASSERT_FALSE(reply) << "connected to a listener that took nothing";
    EXPECT_EQ(reply.error(), "could not connect to " + address + ": " + IoError::from_errno(ETIMEDOUT).to_string());
}

// The kernel's address is its own "ip:port": a name is not looked up, so no resolver holds the
// call past its deadline.
TEST(LoopbackExchange, ANameIsNotLookedUp) {
    // A listener really is on this port, so a lookup of the name could connect and the call would
    // then fail with a different error.
    LoopbackListener listener;
    const std::string address = "localhost:" + std::to_string(listener.port());
    auto reply = loopback_http_request(address, "GET", "/health", std::nullopt, 1, "health");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "could not connect to " + address + ": " + gai_strerror(EAI_NONAME));
}

// A bind to the reserved port, with or without address reuse as the kernel asks for it.
bool binds(uint16_t port, bool reuse) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = reuse ? 1 : 0;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Listening is part of the check, because Linux can let sockets with address reuse share a
    // bound port until one listens. The descriptor closes on return, so one probe does not block
    // the next.
    return bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd.get(), 1) == 0;
}

TEST(LoopbackExchange, AReservedPortIsTheKernelsAloneUntilReleased) {
    auto reserved = reserve_loopback_port();
    ASSERT_TRUE(reserved) << reserved.error();
    const auto port = static_cast<uint16_t>(std::stoul(reserved->address.substr(reserved->address.rfind(':') + 1)));
    EXPECT_FALSE(binds(port, false)) << "another process took the reserved port";
    EXPECT_TRUE(binds(port, true)) << "the kernel, binding with address reuse, could not listen on its port";
    // Dropping the hold is what frees the port, so even a bind without address reuse must now
    // succeed.
    reserved->hold.reset();
    EXPECT_TRUE(binds(port, false)) << "a released port stayed held";
}

TEST(ProviderProof, MatchesTheRequestedProvider) {
    using desktop::DeviceProbe;
    using desktop::DevicesProbe;
    struct Case {
        DevicesProbe devices;
        std::string provider;
        bool proven;
    };
    const DeviceProbe cpu{"cpu", "cpu", "cpu"};
    // The reported and requested providers match without regard to case, as does a device's third
    // field ("CUDA" proves "cuda"), but "CPU" in the first two fields is refused. An empty device
    // list proves nothing, and one accelerated device beside the cpu spoils the proof for cpu.
    const Case cases[] = {
        {{"Cpu", {cpu}}, "CPU", true},
        {{"cpu", {{"CPU", "CPU", "cpu"}}}, "CPU", false},
        {{"cpu", {cpu, {"accelerated", "accelerated", "cuda"}}}, "cpu", false},
        {{"cpu", {}}, "cpu", false},
        {{"accelerated", {{"accelerated", "accelerated", "CUDA"}}}, "cuda", true},
        {{"accelerated", {{"accelerated", "cpu", "cuda"}}}, "cuda", false},
        {{"accelerated", {{"accelerated", "accelerated", "vulkan"}}}, "cuda", false},
        {{"accelerated", {}}, "cuda", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop::probe_proves_provider(c.devices, c.provider), c.proven) << c.provider;
    }
}

TEST(DaemonArguments, FollowTheFixedOrder) {
    auto plain = build_daemon_arguments("127.0.0.1:5000", std::nullopt, std::nullopt);
    // The arguments are built in this process, so the parent pid they carry is the test's own.
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(plain.command_line, (std::vector<std::string>{"serve", "--addr", "127.0.0.1:5000", "--parent-pid", pid,
                                                           "--backend", "native", "--no-model"}));
    model_store::InstalledPack pack;
    pack.path = "/m/objects/sha256/aa/content";
    // Each host name gets its own --tls-san, in the order given. The token option carries the name
    // of an environment variable, spelled out below so that a change to the constant fails here.
    auto server = build_daemon_arguments("0.0.0.0:8080", pack,
                                         ServerOptions{{"localhost", "127.0.0.1"}, std::string(kAdminTokenEnv)});
    EXPECT_EQ(server.command_line,
              (std::vector<std::string>{"serve", "--addr", "0.0.0.0:8080", "--parent-pid", pid, "--backend", "native",
                                        "--model-pack", pack.path, "--tls-self-signed", "--tls-san", "localhost",
                                        "--tls-san", "127.0.0.1", "--pairing-admin-token-env",
                                        "VESTRAL_SERVER_PAIRING_ADMIN_TOKEN"}));
    EXPECT_EQ(server.model_pack, std::filesystem::path(pack.path));
}

TEST(InstanceToken, IsThreeHexNumbersAndUnique) {
    std::string a = make_instance_token();
    std::string b = make_instance_token();
    // Both tokens come from one process, so the process id alone could not make them differ.
    EXPECT_NE(a, b);
    // Two dashes separate three numbers, and the next check admits lowercase hex digits only.
    EXPECT_EQ(std::count(a.begin(), a.end(), '-'), 2);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

}  // namespace
}  // namespace vestral::sidecar
