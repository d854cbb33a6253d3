// The kernel's transport limits, lowered so the tests stay quick: the head deadline and the idle
// timeout between body reads, large bodies spooled to a private file, the connection cap, and the
// header limits.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "body_spool.h"
#include "common/text.h"
#include "json/reader.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vestral::kernel::testing;
using vestral::testing::TempDir;
using Clock = std::chrono::steady_clock;

KernelState transport_state_for(const fs::path& home) {
    KernelState state;
    state.options.backend = "native";
    state.home = home;
    return state;
}

ServerLimits quick_limits() {
    ServerLimits limits;
    // Far longer than a loaded client takes between its connect and its head, or between two writes.
    limits.head_deadline = std::chrono::seconds(2);
    limits.idle_timeout = std::chrono::seconds(2);
    limits.max_connections = 8;
    limits.reserved_connections = 2;
    limits.memory_body_limit = 4096;
    return limits;
}

std::string host(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

unsigned status_of(const std::string& raw) { return raw.size() >= 12 ? std::stoul(raw.substr(9, 3)) : 0; }

// Writes the pieces with a pause between each two, then reads the reply until the server closes.
// The first goes at once: the head deadline runs from the connection.
std::string send_slowly(uint16_t port, const std::vector<std::string>& pieces, std::chrono::milliseconds pause) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    boost::system::error_code ec;
    for (const std::string& piece : pieces) {
        if (&piece != &pieces.front()) std::this_thread::sleep_for(pause);
        asio::write(socket, asio::buffer(piece), ec);
        if (ec) return "";
    }
    std::string reply;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
}

TEST(KernelTransport, AHeadThatNeverCompletesIsDroppedAtItsDeadline) {
    TempDir dir;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, quick_limits());
    const auto start = Clock::now();
    RawReply reply = send_raw(kernel.port(), "GET /health HTTP/1.1\r\n" + host(kernel.port()));
    EXPECT_EQ(reply.status, 0u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // the client itself waits ten
}

// The upload takes longer than the head deadline and the idle timeout together, but bytes keep
// coming, each far within the idle timeout of the last, so it is answered.
TEST(KernelTransport, ABodyThatKeepsComingIsNotCutByATotalDeadline) {
    TempDir dir;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, quick_limits());
    const std::string body = R"({"language":"fr","diarize":true})";
    std::vector<std::string> pieces{"PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"};
    for (std::size_t at = 0; at < body.size(); at += 2) pieces.push_back(body.substr(at, 2));
    const std::string reply = send_slowly(kernel.port(), pieces, std::chrono::milliseconds(250));  // 4.25 s
    EXPECT_EQ(status_of(reply), 200u) << reply;

    // A body that stops coming is dropped once the idle timeout passes.
    const auto start = Clock::now();
    RawReply stalled = send_raw(kernel.port(), "PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) +
                                                   "Content-Length: 10\r\n\r\n{\"la");
    EXPECT_EQ(stalled.status, 0u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// A body must keep a minimum pace: one that keeps it is taken over many windows, one that
// trickles is dropped long before its last byte, which would otherwise arrive in time.
TEST(KernelTransport, ABodyBelowTheMinimumPaceIsDroppedAndOneAtThePaceIsTaken) {
    TempDir dir;
    ServerLimits limits = quick_limits();
    limits.idle_timeout = std::chrono::seconds(30);  // the pace alone decides
    limits.body_window = std::chrono::seconds(2);
    limits.min_body_bytes_per_window = 16;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, limits);
    const std::string config = R"({"preferences":{"language":"fr"}})";
    const struct {
        std::string body;
        std::size_t piece;
        std::chrono::milliseconds pause;
        unsigned status;
    } cases[] = {
        // Each piece keeps the pace alone, far within its window; the whole takes 3 s.
        {config + std::string(480 - config.size(), ' '), 16, std::chrono::milliseconds(100), 200},
        // 8 bytes a window at most; the last would come at 8 s.
        {config, 1, std::chrono::milliseconds(250), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        std::vector<std::string> pieces{"PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) +
                                        "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n"};
        for (std::size_t at = 0; at < c.body.size(); at += c.piece) pieces.push_back(c.body.substr(at, c.piece));
        EXPECT_EQ(status_of(send_slowly(kernel.port(), pieces, c.pause)), c.status);
    }
}

// Uploads that sent their head and stall take every connection not kept in reserve, and no more:
// /health and the transcription progress and control routes still answer.
TEST(KernelTransport, StalledUploadsLeaveHealthAndTranscriptionControlAnswering) {
    TempDir dir;
    ServerLimits limits = quick_limits();
    limits.idle_timeout = std::chrono::seconds(30);
    limits.body_window = std::chrono::seconds(30);
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, limits);
    const std::string upload_head = "PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) + "Content-Length: 100\r\n\r\n";
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> stalled;
    for (std::size_t i = 0; i < limits.max_connections; ++i) {
        stalled.emplace_back(io);
        stalled.back().connect({asio::ip::make_address("127.0.0.1"), kernel.port()});
        asio::write(stalled.back(), asio::buffer(upload_head));
    }
    // Those past the general connections are refused at once; the others stay held.
    const std::size_t past_general = limits.reserved_connections;
    std::vector<pollfd> waiting;
    for (auto& socket : stalled) waiting.push_back({socket.native_handle(), POLLIN, 0});
    std::size_t refused = 0;
    while (refused < past_general && ::poll(waiting.data(), waiting.size(), 10'000) > 0) {
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents == 0) continue;
            std::string reply;
            boost::system::error_code ec;
            asio::read(stalled[i], asio::dynamic_buffer(reply), ec);
            EXPECT_EQ(status_of(reply), 503u) << reply;
            EXPECT_NE(reply.find("the kernel has too many connections open"), std::string::npos) << reply;
            waiting[i].fd = -1;  // poll skips it from now on
            ++refused;
        }
    }
    EXPECT_EQ(refused, past_general);
    for (const RawRequest& request : {RawRequest{"GET", "/health"}, RawRequest{"GET", "/v1/audio/transcriptions/progress"},
                                      RawRequest{"GET", "/v1/audio/transcriptions/idle-job/progress"},
                                      RawRequest{"POST", "/v1/audio/transcriptions/idle-job/cancel"}}) {
        SCOPED_TRACE(request.path);
        RawReply reply = send_plain(kernel.port(), request);
        // Answered, not turned away: idle-job does not run. (Its cancel is kept for an upload under
        // that id, so no other test of this program may use it.)
        EXPECT_EQ(reply.status, request.path.find("idle-job") == std::string::npos ? 200u : 404u) << reply.body;
    }
    // Any other request waits for a general connection to free up.
    EXPECT_EQ(send_plain(kernel.port(), {"GET", "/v1/devices"}).status, 503u);
}

// After a reply, a refusal or an answer, the kernel drops what the client still sends, but only so
// long and so much: a client that keeps sending, fast or slowly, has its connection closed at the
// first bound.
TEST(KernelTransport, AClientSendingOnAfterItsReplyIsCutAtTheLingerBounds) {
    TempDir dir;
    const struct {
        std::string what;
        std::string request;  // its head without Host
    } requests[] = {
        {"refused", "PUT /v1/config HTTP/1.1\r\nContent-Length: 1073741824\r\n"},
        {"answered", "GET /health HTTP/1.1\r\n"},
    };
    const struct {
        std::string what;
        std::chrono::milliseconds linger;
        std::size_t linger_bytes;
        std::size_t piece;
    } cases[] = {
        {"fast", std::chrono::seconds(30), 1u << 20, 256u << 10},
        {"slow", std::chrono::milliseconds(300), 1u << 30, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerLimits limits = quick_limits();
        limits.linger = c.linger;
        limits.linger_bytes = c.linger_bytes;
        RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, limits);
        for (const auto& r : requests) {
            SCOPED_TRACE(r.what);
            // A thousand pieces ten milliseconds apart, 250 MiB in the fast case: each outlasts its bound.
            std::vector<std::string> pieces{r.request + host(kernel.port()) + "\r\n"};
            pieces.resize(1000, std::string(c.piece, 'x'));
            const auto start = Clock::now();
            EXPECT_EQ(send_slowly(kernel.port(), pieces, std::chrono::milliseconds(10)), "");
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        }
    }
}

// A refused upload that lingers holds no general connection, and gives its place up to a new
// connection when every place is taken.
TEST(KernelTransport, LingeringRefusalsLeaveTheConnectionsToOthers) {
    TempDir dir;
    ServerLimits limits = quick_limits();
    limits.linger = std::chrono::seconds(30);
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, limits);
    const std::string refused = "PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) + "Content-Length: 9437184\r\n\r\n";
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> lingering;
    for (std::size_t i = 0; i < limits.max_connections; ++i) {
        lingering.emplace_back(io);
        lingering.back().connect({asio::ip::make_address("127.0.0.1"), kernel.port()});
        asio::write(lingering.back(), asio::buffer(refused));
        // Read to the end of the reply; the connection stays open.
        std::string reply;
        boost::system::error_code ec;
        asio::read(lingering.back(), asio::dynamic_buffer(reply), ec);
        EXPECT_EQ(status_of(reply), 413u) << reply;
    }
    EXPECT_EQ(send_plain(kernel.port(), {"GET", "/v1/devices"}).status, 200u);
}

// Uploads whose heads were admitted (each heard "100 Continue") and whose bodies never come: each
// holds a general connection.
std::vector<asio::ip::tcp::socket> hold_admitted_uploads(asio::io_context& io, uint16_t port, std::size_t count) {
    const std::string head = "PUT /v1/config HTTP/1.1\r\n" + host(port) + "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n";
    std::vector<asio::ip::tcp::socket> held;
    for (std::size_t i = 0; i < count; ++i) {
        held.emplace_back(io);
        held.back().connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(held.back(), asio::buffer(head));
        std::string heard;
        asio::read_until(held.back(), asio::dynamic_buffer(heard), "\r\n\r\n");
        EXPECT_TRUE(heard.starts_with("HTTP/1.1 100 ")) << heard;
    }
    return held;
}

// Whether the server still takes bytes on the connection: once it has closed, a write is answered
// with a reset, which fails the next one.
bool still_taken(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    for (int i = 0; i < 2 && !ec; ++i) {
        asio::write(socket, asio::buffer("x", 1), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !ec;
}

// A connection past the cap that sends `request`, once it has heard its 503 and the end of the
// server's sending side.
asio::ip::tcp::socket refused_past_the_cap(asio::io_context& io, uint16_t port, const std::string& request) {
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    EXPECT_EQ(status_of(reply), 503u) << reply;
    return socket;
}

// With every connection busy, a new one is refused at once, and lingers as other refusals do
// within bounds of its own: a client still sending a small body hears the refusal, one sending
// on past the bytes or the time is cut, and past the refusals that may linger at once the next
// one is closed straight away.
TEST(KernelTransport, RefusalsPastTheConnectionCapLingerWithinTheirOwnBounds) {
    TempDir dir;
    ServerLimits limits = quick_limits();
    limits.max_connections = 4;
    limits.reserved_connections = 0;
    limits.idle_timeout = limits.body_window = std::chrono::seconds(30);  // the held uploads stay
    limits.linger = std::chrono::seconds(30);  // only the bounds of their own end them
    limits.busy_linger = std::chrono::seconds(3);
    limits.busy_linger_bytes = 1u << 20;
    limits.max_busy_lingering = 1;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, limits);
    asio::io_context io;
    auto held = hold_admitted_uploads(io, kernel.port(), limits.max_connections);
    const std::string upload = "PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) + "Content-Length: 1073741824\r\n\r\n";
    const struct {
        std::string what;
        std::size_t piece;
        std::size_t pieces;
        bool heard;
    } senders[] = {
        {"within the bounds", 64u << 10, 14, true},   // 896 KiB in 130 ms
        {"past the bytes", 256u << 10, 1000, false},  // 250 MiB in ten seconds
        {"past the time", 1024, 1000, false},         // within the bytes, for ten seconds
    };
    for (const auto& c : senders) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> pieces{upload};
        pieces.resize(c.pieces + 1, std::string(c.piece, 'x'));
        const auto start = Clock::now();
        const std::string reply = send_slowly(kernel.port(), pieces, std::chrono::milliseconds(10));
        EXPECT_EQ(status_of(reply), c.heard ? 503u : 0u) << reply.substr(0, 200);
        if (c.heard) {
            EXPECT_NE(reply.find(R"("message":"the kernel has too many connections open")"), std::string::npos) << reply;
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
        // Its linger has ended: the server frees its place just after closing.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    // One lingers (its client keeps the connection open): the next is closed at once, and once
    // the first one's time is up the one after lingers again.
    auto refused = [&] { return refused_past_the_cap(io, kernel.port(), upload); };
    auto lingering = refused();
    auto closed = refused();
    EXPECT_FALSE(still_taken(closed));
    EXPECT_TRUE(still_taken(lingering));
    // Closed once its time is up, however late the server's timer fires on a busy machine.
    for (const auto cap = Clock::now() + std::chrono::minutes(1); still_taken(lingering) && Clock::now() < cap;) {
    }
    EXPECT_FALSE(still_taken(lingering));
    auto next = refused();
    EXPECT_TRUE(still_taken(next));
}

// A refusal for want of connections is framed for the request it answers: a HEAD hears the
// headers only, and a request whose method has not all come, which may be a HEAD, hears an
// empty body. Past the cap, whether the refusal waits for the first bytes or not; below it,
// when the connections not kept in reserve are all taken.
TEST(KernelTransport, RefusalsForWantOfConnectionsToHeadHaveNoBody) {
    enum class Body { message, headers_only, empty };
    const auto limits_for = [](bool past_the_cap, std::size_t lingering) {
        ServerLimits limits = quick_limits();
        limits.max_connections = past_the_cap ? 2 : 3;
        limits.reserved_connections = past_the_cap ? 0 : 1;
        limits.idle_timeout = limits.body_window = std::chrono::seconds(30);  // the held uploads stay
        // The wait for a request's first bytes: far longer than a loaded client takes to send them.
        limits.busy_linger = std::chrono::seconds(2);
        limits.max_busy_lingering = lingering;
        return limits;
    };
    const struct {
        std::string what;
        ServerLimits limits;
        std::vector<std::pair<std::string, Body>> requests;  // "{host}" stands for the Host field
    } cases[] = {
        {"past the cap, waiting for the first bytes",
         limits_for(true, 16),
         {{"HEAD /health HTTP/1.1\r\n{host}\r\n", Body::headers_only},
          {"GET /health HTTP/1.1\r\n{host}\r\n", Body::message},
          {"HEA", Body::empty},
          {"", Body::empty}}},  // a client that sends nothing is still answered once the wait for it is over
        {"past the cap and the refusals that wait", limits_for(true, 0), {{"HEA", Body::empty}, {"", Body::empty}}},
        {"below the cap",
         limits_for(false, 16),
         {{"HEAD /v1/config HTTP/1.1\r\n{host}\r\n", Body::headers_only},
          {"GET /v1/config HTTP/1.1\r\n{host}\r\n", Body::message}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, c.limits);
        asio::io_context io;
        auto held = hold_admitted_uploads(io, kernel.port(), 2);
        for (const auto& [request, body] : c.requests) {
            SCOPED_TRACE(request.substr(0, 4));
            RawReply reply = send_raw(kernel.port(), fmt::format(fmt::runtime(request), fmt::arg("host", host(kernel.port()))));
            EXPECT_EQ(reply.status, 503u) << reply.head;
            EXPECT_NE(reply.head.find("Content-Type: application/json"), std::string::npos) << reply.head;
            EXPECT_EQ(reply.body.empty(), body != Body::message) << reply.body;
            EXPECT_EQ((reply.head + "\r\n").find("Content-Length: 0\r\n") != std::string::npos, body == Body::empty) << reply.head;
        }
    }
}

// The wait for a refused client's first bytes is part of its linger's bound: one that sends
// nothing hears its 503 once the bound is spent, is closed then, and frees its lingering place.
TEST(KernelTransport, ASilentClientPastTheCapHoldsItsLingeringPlaceForOneBound) {
    TempDir dir;
    ServerLimits limits = quick_limits();
    limits.max_connections = 2;
    limits.reserved_connections = 0;
    limits.idle_timeout = limits.body_window = std::chrono::seconds(30);  // the held uploads stay
    limits.busy_linger = std::chrono::seconds(1);
    limits.max_busy_lingering = 1;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, limits);
    asio::io_context io;
    auto held = hold_admitted_uploads(io, kernel.port(), limits.max_connections);
    auto silent = refused_past_the_cap(io, kernel.port(), "");
    EXPECT_FALSE(still_taken(silent));
    auto next = refused_past_the_cap(io, kernel.port(), "GET /health HTTP/1.1\r\n" + host(kernel.port()) + "\r\n");
    EXPECT_TRUE(still_taken(next));
}

// Most clients write a whole upload before they read: past the cap, one whose request outgrows
// what the sockets buffer still hears the whole 503 under the kernel's own bounds, time after
// time, however its bytes and the refusal race; a small send buffer keeps it writing well after
// the refusal was sent.
TEST(KernelTransport, AWholeUploadPastTheCapHearsItsRefusal) {
    TempDir dir;
    ServerLimits limits = quick_limits();
    limits.max_connections = 2;
    limits.reserved_connections = 0;
    limits.idle_timeout = limits.body_window = std::chrono::seconds(30);  // the held uploads stay
    const ServerLimits shipped;
    limits.busy_linger = shipped.busy_linger;
    limits.busy_linger_bytes = shipped.busy_linger_bytes;
    limits.max_busy_lingering = shipped.max_busy_lingering;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, limits);
    asio::io_context io;
    auto held = hold_admitted_uploads(io, kernel.port(), limits.max_connections);
    const std::string body(200'000, 'x');
    const std::string upload = "PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) + "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    const struct {
        std::string what;
        int send_buffer_bytes;
    } clients[] = {{"the system's send buffer", 0}, {"a small send buffer", 16 * 1024}};
    for (const auto& client : clients) {
        SCOPED_TRACE(client.what);
        for (int i = 0; i < 50; ++i) {
            SCOPED_TRACE(i);
            RawReply reply = send_uploading(kernel.port(), upload, false, client.send_buffer_bytes);
            EXPECT_EQ(reply.status, 503u) << (reply.write_failed ? "the write was cut short" : reply.head);
            EXPECT_NE(reply.body.find(R"("message":"the kernel has too many connections open")"), std::string::npos) << reply.body;
        }
    }
}

// A head the parser cannot read is answered with the reason, as the other refusals of a head
// are, and the client's bytes after it are drained first so that it hears the answer.
TEST(KernelTransport, AMalformedHeadIsAnsweredWith400) {
    TempDir dir;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, quick_limits());
    const std::string after(1u << 20, 'x');
    for (const std::string& head : {
             std::string("\x01\x02\xff not a request\r\n\r\n"),
             "G(T /health HTTP/1.1\r\n" + host(kernel.port()) + "\r\n",
             "GET /health HTTP/9.x\r\n" + host(kernel.port()) + "\r\n",
             "GET /health HTTP/1.1\r\n" + host(kernel.port()) + "a line without a colon\r\n\r\n",
             "PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) + "Content-Length: 12x\r\n\r\n",
         }) {
        SCOPED_TRACE(head.substr(0, 24));
        RawReply reply = send_uploading(kernel.port(), head + after);
        EXPECT_EQ(reply.status, 400u) << (reply.write_failed ? "the write was cut short" : reply.head);
        auto body = json::parse(reply.body);
        ASSERT_TRUE(body) << reply.body;
        const json::Value* error = body->find("error");
        ASSERT_NE(error, nullptr) << reply.body;
        EXPECT_EQ(*error->find("message")->as_string(), "the request head is malformed");
    }
}

// A chunked body the parser cannot read on is answered with the reason too, not by closing the
// connection as if the client had gone, and the bytes the client still sends are drained first.
TEST(KernelTransport, AMalformedChunkedBodyIsAnsweredWith400) {
    TempDir dir;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, quick_limits());
    const std::string head = "PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string after(1u << 20, 'x');
    for (const std::string& body : {
             std::string("zz\r\nabc\r\n0\r\n\r\n"),                // a size that is no number
             std::string("fffffffffffffffffff\r\nabc\r\n0\r\n\r\n"),  // past 64 bits
             std::string("2\r\nabcdef\r\n0\r\n\r\n"),              // longer than its size
             std::string("3;=\r\nabc\r\n0\r\n\r\n"),               // an extension without a name
             std::string("3\r\nabc\r\n0\r\nno colon\r\n\r\n"),     // a trailer without a colon
         }) {
        SCOPED_TRACE(body.substr(0, 12));
        RawReply reply = send_uploading(kernel.port(), head + body + after);
        EXPECT_EQ(reply.status, 400u) << (reply.write_failed ? "the write was cut short" : reply.head);
        EXPECT_EQ(reply.body, R"({"error":{"message":"the request body's chunked coding is malformed"}})");
    }
}

// A client that stops sending before the end its body declared, and says so by closing its side,
// hears why instead of a connection closed without a word.
TEST(KernelTransport, ABodyEndedBeforeItsDeclaredEndIsAnsweredWith400) {
    TempDir dir;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, quick_limits());
    const std::string head = "PUT /v1/config HTTP/1.1\r\n" + host(kernel.port());
    for (const std::string& request : {head + "Content-Length: 10\r\n\r\n{}", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",
                                       head + "Transfer-Encoding: chunked\r\n\r\n9\r\n{}"}) {
        SCOPED_TRACE(request.substr(head.size()));
        RawReply reply = send_raw(kernel.port(), request, std::chrono::seconds(5), true);
        EXPECT_EQ(reply.status, 400u) << reply.head;
        EXPECT_EQ(reply.body, R"({"error":{"message":"the request body ended before its declared length or its last chunk"}})");
    }
}

// Only the chunked coding is decoded: a body in any other is refused from its head, not read as if
// it were plain (or, without chunked last, as no body at all).
TEST(KernelTransport, OnlyTheChunkedTransferCodingIsTaken) {
    TempDir dir;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, quick_limits());
    const std::string refusal = "the request body's transfer coding is not supported: send it chunked or with a Content-Length";
    const struct {
        std::string codings;
        unsigned status;
    } rows[] = {
        {"Transfer-Encoding: chunked", 200},
        {"Transfer-Encoding: Chunked", 200},
        {"Transfer-Encoding: gzip", 400},
        {"Transfer-Encoding: gzip, chunked", 501},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", 501},
        {"Transfer-Encoding: chunked, chunked", 501},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.codings);
        RawReply reply = send_uploading(kernel.port(), "PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) + row.codings +
                                                           "\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (row.status != 200) {
            EXPECT_EQ(reply.body, R"({"error":{"message":")" + refusal + R"("}})");
        }
    }
}

// A client that sends more than its request, pipelining the next one or under a declared length
// shorter than its body, still hears the reply: the bytes past the request are drained, not left
// to reset the connection as it closes.
TEST(KernelTransport, BytesPastTheRequestDoNotResetItsReply) {
    TempDir dir;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, quick_limits());
    const std::string after = "GET /health HTTP/1.1\r\n" + host(kernel.port()) + "\r\n" + std::string(4u << 20, 'x');
    const struct {
        std::string what;
        std::string request;
    } rows[] = {
        {"pipelined", "GET /health HTTP/1.1\r\n" + host(kernel.port()) + "\r\n"},
        {"a short length", "PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) + "Content-Length: 2\r\n\r\n{}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RawReply reply = send_uploading(kernel.port(), row.request + after);
        EXPECT_EQ(reply.status, 200u) << (reply.write_failed ? "the write was cut short" : reply.head);
    }
}

// A client that sends more after its request, the next request it never reads the answer to or
// bytes trickled once the reply has begun, reads the whole reply every time: whenever those bytes
// come, the server drains them rather than reset the connection as it closes. The client's small
// receive buffer keeps most of the reply in the server's send buffer when it closes, where a reset
// would drop it; its small send buffer sends each write as it comes.
TEST(KernelTransport, BytesJustAfterTheRequestNeverCutItsReply) {
    TempDir dir;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, quick_limits());
    // A reply far larger than the client's receive buffer: the refusal quotes the job asked for.
    const std::string job(12'000, 'j');
    const std::string request = "GET /v1/models/pull/" + job + " HTTP/1.1\r\n" + host(kernel.port()) + "\r\n";
    const std::string expected = R"({"error":{"message":"pull job ')" + job + R"(' was not found"}})";
    const std::string next = "GET /health HTTP/1.1\r\n" + host(kernel.port()) + "\r\n";
    const struct {
        std::string what;
        std::string more;
        std::size_t piece;  // written this many bytes at a time
        bool once_the_reply_begins;
    } rows[] = {
        // Longer than the buffers hold, the next request is still coming when the reply is sent.
        {"a pipelined request sent at once", next + std::string(256 * 1024, 'x'), 64 * 1024, false},
        {"bytes trickled after the reply's start", next, 8, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(i);
            asio::io_context io;
            asio::ip::tcp::socket socket(io, asio::ip::tcp::v4());
            socket.set_option(asio::socket_base::receive_buffer_size(4096));
            socket.set_option(asio::socket_base::send_buffer_size(4096));
            socket.connect({asio::ip::make_address("127.0.0.1"), kernel.port()});
            asio::write(socket, asio::buffer(request));
            std::string raw;
            if (row.once_the_reply_begins) {
                char first[64];
                raw.append(first, socket.read_some(asio::buffer(first)));
                // Past the moment a server that looks for more bytes once would have closed.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            boost::system::error_code ec;
            for (std::size_t at = 0; at < row.more.size() && !ec; at += row.piece) {
                asio::write(socket, asio::buffer(row.more.substr(at, row.piece)), ec);
            }
            EXPECT_FALSE(ec) << ec.message();
            asio::read(socket, asio::dynamic_buffer(raw), ec);
            EXPECT_TRUE(raw.starts_with("HTTP/1.1 404 ")) << raw.substr(0, 100);
            EXPECT_TRUE(raw.ends_with("\r\n\r\n" + expected)) << raw.size() << " bytes read";
        }
    }
}

// The upload with a declared length, or (chunked) in 64 KiB chunks.
std::string upload_request(uint16_t port, std::size_t media_bytes, bool chunked = false) {
    const std::string boundary = "b0und4ry";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n";
    body += std::string(media_bytes, 'm');
    body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-small\r\n--" +
            boundary + "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n--" + boundary + "--\r\n";
    std::string head = "POST /v1/audio/transcriptions HTTP/1.1\r\n" + host(port) +
                       "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    head += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
        const std::string piece = body.substr(at, 64 * 1024);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        head += size + piece + "\r\n";
    }
    return head + "0\r\n\r\n";
}

// Past the memory limit the body goes to an unnamed file in the kernel's home; the form is read
// from it whole, and nothing of it is left in the home afterwards.
TEST(KernelTransport, LargeUploadsAreSpooledAndLeaveNothingBehind) {
    TempDir dir;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, quick_limits());
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        RawReply reply = send_raw(kernel.port(), upload_request(kernel.port(), 3u << 20, chunked));
        EXPECT_EQ(reply.status, 503u) << reply.body;  // read and checked whole; no engine to run it
        EXPECT_NE(reply.body.find("No recognition engine"), std::string::npos) << reply.body;
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// An upload that would leave the home's disk with less than the space kept free is refused while
// it arrives, with the free space named, and nothing of it stays behind.
TEST(KernelTransport, UploadsThatWouldFillTheDiskAreRefused) {
    TempDir dir;
    ServerLimits limits = quick_limits();
    limits.spool_keep_free = std::numeric_limits<std::uint64_t>::max();  // more than any disk has
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, limits);
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        RawReply reply = send_raw(kernel.port(), upload_request(kernel.port(), 3u << 20, chunked));
        EXPECT_EQ(reply.status, 507u) << reply.body;
        EXPECT_NE(reply.body.find("Insufficient free disk space under"), std::string::npos) << reply.body;
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
    // A declared length that cannot fit is refused from the head: a client waiting for "100
    // Continue" is told before it sends the body.
    const std::string upload = upload_request(kernel.port(), 3u << 20);
    const std::string head = upload.substr(0, upload.find("\r\n\r\n")) + "\r\nExpect: 100-continue\r\n\r\n";
    RawReply early = send_raw(kernel.port(), head);
    EXPECT_EQ(early.status, 507u) << early.head;
    EXPECT_NE(early.body.find("Insufficient free disk space under"), std::string::npos) << early.body;
}

TEST(BodySpool, SmallBodiesStayInMemoryLargeOnesGoToAnUnnamedFile) {
    TempDir dir;
    const fs::path spool_dir = dir.path() / "home";
    for (std::size_t limit : {std::size_t{64}, std::size_t{5}, std::size_t{0}}) {
        SCOPED_TRACE(limit);
        BodySpool spool(spool_dir, limit, 0);
        for (std::string_view piece : {"{\"a\"", ":1", "}", ""}) ASSERT_TRUE(spool.append(piece));
        KernelRequest request;
        ASSERT_TRUE(spool.finish(request));
        EXPECT_EQ(request.body_bytes(), R"({"a":1})");
        EXPECT_EQ(request.spooled != nullptr, limit < 7);
        EXPECT_EQ(request.body.empty(), limit < 7);
        EXPECT_TRUE(!fs::exists(spool_dir) || fs::is_empty(spool_dir));
    }
    // A home that cannot hold the file is reported, not ignored.
    vestral::testing::write_bytes(dir.path() / "file", "x");
    BodySpool blocked(dir.path() / "file", 1, 0);
    auto added = blocked.append("too long");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().status, 500u);
    EXPECT_NE(added.error().body.find("cannot create a temporary file for the upload"), std::string::npos);
}

// The space kept free counts against every write to the file, not only its first: a body that
// grows into it is refused there, while one that stays in memory never asks the disk.
TEST(BodySpool, WritesNeverEatIntoTheSpaceKeptFree) {
    TempDir dir;
    const std::uint64_t available = fs::space(dir.path()).available;
    struct Case {
        std::uint64_t keep_free;
        std::size_t memory_limit;
        std::size_t second_bytes;
        bool first_fits, second_fits;
    };
    // The disk's free space moves while the tests run (other programs build and delete on it);
    // the margins stay hundreds of megabytes from it. A second write that should be refused is
    // far larger than the room left and is never written, so its bytes are untouched pages of a
    // mapping, which take no memory.
    const std::uint64_t beyond = available + (1ull << 40);
    constexpr std::size_t kRoomLeft = 256u << 20, kRefused = 1u << 30;
    void* pages = ::mmap(nullptr, kRefused, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    const std::unique_ptr<void, decltype([](void* p) { ::munmap(p, kRefused); })> unmap(pages);
    for (const Case c : {Case{0, 4, 8, true, true}, Case{beyond, 64, 8, true, true}, Case{beyond, 4, 8, false, false},
                         Case{available - kRoomLeft, 4, kRefused, true, false}}) {
        SCOPED_TRACE(c.keep_free);
        SCOPED_TRACE(c.memory_limit);
        BodySpool spool(dir.path(), c.memory_limit, c.keep_free);
        auto first = spool.append("12345");
        EXPECT_EQ(first.has_value(), c.first_fits);
        if (!first) {
            EXPECT_EQ(first.error().status, 507u);
            EXPECT_NE(first.error().body.find("Insufficient free disk space under"), std::string::npos) << first.error().body;
            continue;
        }
        auto second = spool.append(std::string_view(static_cast<const char*>(pages), c.second_bytes));
        EXPECT_EQ(second.has_value(), c.second_fits);
        if (!second) {
            EXPECT_EQ(second.error().status, 507u);
        }
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A body of a declared length takes its blocks when it goes to the file: one that does not fit in
// the room left beside the space kept free is refused there, however small its first piece.
TEST(BodySpool, ADeclaredLengthIsWeighedWhenTheBodyGoesToTheFile) {
    TempDir dir;
    const std::uint64_t available = fs::space(dir.path()).available;
    constexpr std::uint64_t kRoomLeft = 256u << 20;
    // The free space moves while the tests run; the margins stay hundreds of megabytes from it.
    for (const auto& [expected, fits] : {std::pair{std::uint64_t{32} << 20, true}, std::pair{std::uint64_t{1} << 30, false}}) {
        SCOPED_TRACE(expected);
        BodySpool spool(dir.path(), 4, available - kRoomLeft);
        spool.expect(expected);
        auto added = spool.append("12345");
        EXPECT_EQ(added.has_value(), fits);
        if (!added) {
            EXPECT_EQ(added.error().status, 507u);
            EXPECT_NE(added.error().body.find("Insufficient free disk space under"), std::string::npos) << added.error().body;
            continue;
        }
        ASSERT_TRUE(spool.append("678"));
        KernelRequest request;
        ASSERT_TRUE(spool.finish(request));
        EXPECT_EQ(request.body_bytes(), "12345678");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The calls that can find the disk full: making the spool's folder or file, and writing to it;
// and those that free a spooled file: undoing its mapping, closing it.
enum class DiskStep { Create, Write, Unmap, Close };

// The calls of `step` on `folder` and the paths under it fail with `error` while this is the one
// in `full_disk`.
struct FullDisk {
    fs::path folder;
    DiskStep step;
    int error;
};
std::atomic<const FullDisk*> full_disk{nullptr};

bool is_under(const fs::path& folder, std::string_view path) {
    const std::string& name = folder.native();
    return path.starts_with(name) && (path.size() == name.size() || path[name.size()] == '/');
}

// Whether `full_disk` fails this call of `step` on `path`; it then leaves its error in errno.
bool disk_refuses(DiskStep step, std::string_view path) {
    const FullDisk* full = full_disk.load();
    if (full == nullptr || full->step != step || !is_under(full->folder, path)) return false;
    errno = full->error;
    return true;
}

// While `held`, the calls of `step` on the files under `folder` wait, as on a disk far slower
// than the uploads.
struct HeldDisk {
    fs::path folder;
    DiskStep step = DiskStep::Write;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t waiting = 0;  // writes held now
    bool held = true;
};
std::atomic<HeldDisk*> held_disk{nullptr};

void wait_while_held(DiskStep step, std::string_view path) {
    HeldDisk* disk = held_disk.load();
    if (disk == nullptr || disk->step != step || !is_under(disk->folder, path)) return;
    std::unique_lock lock(disk->mutex);
    ++disk->waiting;
    disk->changed.notify_all();
    disk->changed.wait(lock, [disk] { return !disk->held; });
}

// /health asked once `waiting` calls wait on the held disk, which is then let go.
RawReply health_once_held(HeldDisk& disk, uint16_t port, std::size_t waiting) {
    {
        std::unique_lock lock(disk.mutex);
        disk.changed.wait(lock, [&] { return disk.waiting == waiting; });
    }
    RawReply health = send_raw(port, "GET /health HTTP/1.1\r\n" + host(port) + "\r\n", std::chrono::seconds(5));
    {
        std::lock_guard lock(disk.mutex);
        disk.held = false;
    }
    disk.changed.notify_all();
    return health;
}

// A disk that fills up after its free space was measured, of blocks or of inodes, refuses the
// upload as the measure would (507), whether the spool's folder, its file or a write finds it
// full; another failure stays a server error, also a write that takes nothing (error 0 here).
TEST(BodySpool, ADiskThatFillsWhileWritingIsInsufficientStorage) {
    struct Case {
        DiskStep step;
        bool folder_made;  // else the spool makes its folder first
        int error;
        unsigned status;
    };
    TempDir dir;
    const fs::path made = fs::canonical(dir.path());
    for (const Case& c : {Case{DiskStep::Write, true, ENOSPC, 507u}, Case{DiskStep::Write, true, EDQUOT, 507u}, Case{DiskStep::Write, true, EIO, 500u},
                          Case{DiskStep::Write, true, 0, 500u},
                          Case{DiskStep::Create, true, ENOSPC, 507u}, Case{DiskStep::Create, true, EDQUOT, 507u},
                          Case{DiskStep::Create, true, EACCES, 500u}, Case{DiskStep::Create, false, ENOSPC, 507u},
                          Case{DiskStep::Create, false, EACCES, 500u}}) {
        SCOPED_TRACE(c.step == DiskStep::Write ? "write" : c.folder_made ? "file" : "folder");
        SCOPED_TRACE(c.error);
        BodySpool spool(c.folder_made ? made : made / "spool", 0, 0);
        const FullDisk full{made, c.step, c.error};
        full_disk = &full;
        auto added = spool.append("12345");
        full_disk = nullptr;
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().status, c.status) << added.error().body;
        if (c.status == 507u) {
            EXPECT_NE(added.error().body.find("Insufficient free disk space under"), std::string::npos) << added.error().body;
        }
        if (c.error == 0) {
            EXPECT_NE(added.error().body.find("Input/output error"), std::string::npos) << added.error().body;
        }
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Between two reads of a body beside a held write to its spool: lets the write go, to find the
// disk full, and waits for the cancel that failure brings, so that it lands between the reads.
asio::awaitable<void> let_the_held_write_fail() {
    HeldDisk* disk = held_disk.load();
    {
        std::lock_guard lock(disk->mutex);
        if (disk->waiting == 0 || !disk->held) co_return;
        disk->held = false;
    }
    disk->changed.notify_all();
    // A cancel that never comes lets the reads go on after a while.
    asio::steady_timer canceled(co_await asio::this_coro::executor, std::chrono::seconds(20));
    co_await canceled.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The body's next bytes are read while the last ones are written: a write that finds the disk
// full is answered at once, though the client has stopped sending midway and waits for a reply,
// and whether the read beside it waits for bytes or is between two reads.
TEST(KernelTransport, ADiskFullMidBodyIsAnsweredWhileTheClientWaits) {
    constexpr std::size_t kPiece = 1u << 20;  // the server's largest read of a body, spooled whole
    for (const bool between_reads : {false, true}) {
        SCOPED_TRACE(between_reads ? "between two reads" : "in a read");
        TempDir dir;
        ServerLimits limits = quick_limits();
        // The connection never goes quiet for the server while the client waits: only the refusal answers.
        limits.head_deadline = limits.idle_timeout = limits.body_window = std::chrono::seconds(60);
        RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, limits);
        const std::string upload = upload_request(kernel.port(), 3u << 20);
        const std::size_t head_end = upload.find("\r\n\r\n");
        const std::string_view body = std::string_view(upload).substr(head_end + 4);
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), kernel.port()});
        // The head alone first, read once "100 Continue" is heard: the body's first piece goes to the
        // file from the reads after it.
        asio::write(socket, asio::buffer(upload.substr(0, head_end) + "\r\nExpect: 100-continue\r\n\r\n"));
        std::string heard;
        asio::read_until(socket, asio::dynamic_buffer(heard), "\r\n\r\n");
        ASSERT_TRUE(heard.starts_with("HTTP/1.1 100 ")) << heard;
        const FullDisk full{fs::canonical(dir.path()), DiskStep::Write, ENOSPC};
        full_disk = &full;
        if (!between_reads) {
            asio::write(socket, asio::buffer(body.substr(0, kPiece + kPiece / 2)));
        } else {
            // The first piece's write is held until the read beside it has taken bytes of the next
            // one and waits for more: the write then fails and its cancel comes between two reads.
            HeldDisk disk{fs::canonical(dir.path())};
            held_disk = &disk;
            await_between_body_reads(&let_the_held_write_fail);
            asio::write(socket, asio::buffer(body.substr(0, kPiece + kPiece / 8)));
            {
                std::unique_lock lock(disk.mutex);
                disk.changed.wait(lock, [&] { return disk.waiting == 1; });
            }
            asio::write(socket, asio::buffer(body.substr(kPiece + kPiece / 8, kPiece / 8)));
        }
        const RawReply reply = read_until_closed(socket, std::chrono::seconds(10));
        await_between_body_reads(nullptr);
        held_disk = nullptr;
        full_disk = nullptr;
        EXPECT_EQ(reply.status, 507u) << reply.head;
        EXPECT_NE(reply.body.find("Insufficient free disk space under"), std::string::npos) << reply.body;
    }
}

// An upload on each thread that serves connections, each waiting for a disk that takes nothing:
// /health is still answered.
TEST(KernelTransport, UploadsWaitingForTheirDiskLeaveHealthAnswering) {
    constexpr std::size_t kServingThreads = 2;  // RunningKernel's
    TempDir dir;
    HeldDisk disk{fs::canonical(dir.path())};
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, quick_limits());
    const std::string body(64 * 1024, ' ');
    const std::string upload =
        "PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    held_disk = &disk;
    std::vector<RawReply> replies(kServingThreads);
    std::vector<std::thread> uploads;
    for (std::size_t i = 0; i < kServingThreads; ++i) uploads.emplace_back([&, i] { replies[i] = send_uploading(kernel.port(), upload); });
    const RawReply health = health_once_held(disk, kernel.port(), kServingThreads);
    for (auto& t : uploads) t.join();
    held_disk = nullptr;
    EXPECT_EQ(health.status, 200u);
    for (const RawReply& reply : replies) EXPECT_EQ(reply.status, 400u) << reply.body;
}

// An upload on each thread that serves connections, each freed by a file system slow to let it
// go: once read whole and answered, or once cut short. /health is still answered.
TEST(KernelTransport, SpoolFilesFreedSlowlyLeaveHealthAnswering) {
    constexpr std::size_t kServingThreads = 2;  // RunningKernel's
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "read whole");
        TempDir dir;
        // A body read whole is mapped, its file freed with the mapping; one cut short never is.
        HeldDisk disk{fs::canonical(dir.path()), cut ? DiskStep::Close : DiskStep::Unmap};
        RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, quick_limits());
        // Past the memory limit: spooled. One cut short has a whole read's piece of it spooled.
        const std::string body((cut ? 3u << 19 : 64u << 10), ' ');
        const std::string upload = "PUT /v1/config HTTP/1.1\r\n" + host(kernel.port()) +
                                   "Content-Length: " + std::to_string(body.size() * (cut ? 2 : 1)) + "\r\n\r\n" + body;
        held_disk = &disk;
        std::vector<RawReply> replies(kServingThreads);
        std::vector<std::thread> uploads;
        for (std::size_t i = 0; i < kServingThreads; ++i) {
            uploads.emplace_back([&, i] { replies[i] = send_raw(kernel.port(), upload, std::chrono::seconds(10), cut); });
        }
        const RawReply health = health_once_held(disk, kernel.port(), kServingThreads);
        for (auto& t : uploads) t.join();
        held_disk = nullptr;
        EXPECT_EQ(health.status, 200u);
        for (const RawReply& reply : replies) EXPECT_EQ(reply.status, 400u) << reply.body;
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

TEST(KernelTransport, IdleConnectionsPastTheCapLeaveHealthAnswering) {
    TempDir dir;
    ServerLimits limits = quick_limits();
    limits.head_deadline = std::chrono::seconds(30);  // the idle ones stay until pushed out
    RunningKernel patient(transport_state_for(dir.path()), std::nullopt, std::nullopt, limits);
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < 40; ++i) {
        idle.emplace_back(io);
        idle.back().connect({asio::ip::make_address("127.0.0.1"), patient.port()});
    }
    const auto start = Clock::now();
    RawReply health = send_plain(patient.port(), {"GET", "/health"});
    EXPECT_EQ(health.status, 200u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // The oldest idle connection was closed to make room.
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    idle.front().read_some(asio::buffer(byte), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST(KernelTransport, HeaderLimits) {
    TempDir dir;
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, quick_limits());
    std::string many_lines;
    for (int i = 0; i < 10'000; ++i) many_lines += "x" + std::to_string(i) + ": 1\r\n";
    // Within the byte limit, but past any client's count of lines.
    std::string short_lines;
    for (int i = 0; i < 1'000; ++i) short_lines += "X: y\r\n";
    const struct {
        std::string head;
        unsigned status;
    } cases[] = {
        {"GET /health HTTP/1.1\r\n" + host(kernel.port()) + "X-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
        {"GET /health HTTP/1.1\r\n" + host(kernel.port()) + many_lines + "\r\n", 431},
        {"GET /health HTTP/1.1\r\n" + host(kernel.port()) + short_lines + "\r\n", 431},
        {"GET /health HTTP/1.1\r\n" + host(kernel.port()) + host(kernel.port()) + "\r\n", 400},
        {"GET /health HTTP/1.1\r\n" + host(kernel.port()) + "Host: attacker.example\r\n\r\n", 400},
        {"GET /health HTTP/1.1\r\n" + host(kernel.port()) + "X-Fine: " + std::string(4 * 1024, 'a') + "\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 60));
        EXPECT_EQ(send_raw(kernel.port(), c.head).status, c.status);
    }
}

// A reply to HEAD, whichever step gives it, keeps its status and headers and has no body; a
// head refused before its method is known gets its body.
TEST(KernelTransport, RepliesToHeadHaveNoBody) {
    TempDir dir;
    ServerLimits limits = quick_limits();
    limits.spool_keep_free = std::numeric_limits<std::uint64_t>::max();  // a body past memory finds no room
    RunningKernel kernel(transport_state_for(dir.path()), std::nullopt, std::nullopt, limits);
    const std::string put = "HEAD /v1/config HTTP/1.1\r\n" + host(kernel.port());
    const std::string past_memory(limits.memory_body_limit + 1, ' ');
    const std::string gathered(1u << 20, ' ');  // a chunked body goes to the spool in pieces this large
    const std::string long_target = "/" + std::string(20 * 1024, 'a');
    const struct {
        std::string head;
        unsigned status;
        bool has_body = false;
    } cases[] = {
        // Refused before the parser took the request line, or in the line itself.
        {"HEAD " + long_target + " HTTP/1.1\r\n" + host(kernel.port()) + "\r\n", 431},
        {"HEAD /a\x01 HTTP/1.1\r\n" + host(kernel.port()) + "\r\n", 400},
        {"HEAD /health HTTP/1.1\r\n" + host(kernel.port()) + "A field\r\n\r\n", 400},
        {"GET " + long_target + " HTTP/1.1\r\n" + host(kernel.port()) + "\r\n", 431, true},
        {"GET /health HTTP/1.1\r\nHEAD /health HTTP/1.1\r\n\r\n", 400, true},  // a field line, not a request line
        {"HEA", 400, true},  // no method yet
        {"HEAD /health HTTP/1.1\r\n" + host(kernel.port()) + "\r\n", 405},                        // a route
        {"HEAD /nowhere HTTP/1.1\r\n" + host(kernel.port()) + "\r\n", 404},                       // no route
        {"HEAD /health HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 421},                         // the guard
        {"HEAD /health HTTP/1.1\r\n" + host(kernel.port()) + host(kernel.port()) + "\r\n", 400},  // the head's checks
        {"HEAD /v1/config HTTP/1.1\r\n" + host(kernel.port()) + "Content-Length: 9000000\r\n\r\n", 413},
        {"HEAD /v1/config HTTP/1.1\r\n" + host(kernel.port()) + "Content-Length: 2000000000\r\n\r\n", 413},  // past every limit
        {put + "Content-Length: " + std::to_string(past_memory.size()) + "\r\n\r\n", 507},  // no room, from the head
        {put + "Transfer-Encoding: gzip\r\n\r\n", 400},                                       // the head's coding
        // Refused while its body is read.
        {put + "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", gathered.size()) + gathered, 507},
        {put + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {put + "Content-Length: 10\r\n\r\n{}", 400},  // ended before its length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.substr(0, 40));
        RawReply reply = send_raw(kernel.port(), c.head, std::chrono::seconds(10), true);
        EXPECT_EQ(reply.status, c.status) << reply.head;
        EXPECT_EQ(reply.body.empty(), !c.has_body) << reply.body;
        EXPECT_NE(reply.head.find("Content-Type: application/json"), std::string::npos) << reply.head;
        EXPECT_EQ(reply.head.find("Content-Length: 0\r\n"), std::string::npos) << reply.head;
    }
}

// Every route that quotes the request in its error, given bytes that are not UTF-8: the reply is
// still one valid JSON document.
TEST(KernelTransport, ErrorBodiesAreValidUtf8WhateverTheRequestHeld) {
    TempDir dir;
    RunningKernel kernel(transport_state_for(dir.path()));
    const std::string bad = "\xff\xfe\xc3";
    const struct {
        std::string method;
        std::string target;
        unsigned status;
    } cases[] = {
        {"DELETE", "/v1/models/%ff%fe", 404},
        {"DELETE", "/v1/models/%c3%28", 404},
        {"GET", "/v1/nothing/" + bad, 404},
        {"GET", "/v1/nothing/%ff", 404},
        {"POST", "/v1/devices?" + bad, 405},
        {"BREW" + std::string(), "/health", 405},
        {"GET", "/v1/audio/transcriptions/" + bad + "/progress", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RawReply reply = send_raw(kernel.port(), c.method + " " + c.target + " HTTP/1.1\r\n" + host(kernel.port()) +
                                                     "Content-Length: 0\r\n\r\n");
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_TRUE(is_valid_utf8(reply.body)) << reply.body;
        EXPECT_TRUE(json::parse(reply.body)) << reply.body;
    }
}

}  // namespace
}  // namespace vestral::kernel

// The test binary's calls that make and write files stand in for the C library's, so a test can
// fill a disk part way. The thread sanitizer's runtime makes its log folder before it can run
// instrumented code or the dynamic linker can be asked: until the program's constructors have looked
// the C library's calls up, the system calls stand in, and these calls are never instrumented.
namespace {

struct NextCalls {
    ssize_t (*write)(int, const void*, size_t) = nullptr;
    int (*close)(int) = nullptr;
    int (*open)(const char*, int, ...) = nullptr;
    int (*mkdir)(const char*, mode_t) = nullptr;
};
NextCalls next_calls;

__attribute__((constructor)) void find_next_calls() {
    next_calls.write = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(::dlsym(RTLD_NEXT, "write"));
    next_calls.close = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "close"));
    next_calls.open = reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
    next_calls.mkdir = reinterpret_cast<int (*)(const char*, mode_t)>(::dlsym(RTLD_NEXT, "mkdir"));
}

}  // namespace

extern "C" __attribute__((no_sanitize("thread"))) ssize_t write(int fd, const void* data, size_t size) {
    if (next_calls.write == nullptr) return ::syscall(SYS_write, fd, data, size);
    if (vestral::kernel::full_disk.load() != nullptr || vestral::kernel::held_disk.load() != nullptr) {
        std::error_code ec;
        const std::filesystem::path file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (!ec) vestral::kernel::wait_while_held(vestral::kernel::DiskStep::Write, file.native());
        // A refusal with no error is a write that takes nothing.
        if (!ec && vestral::kernel::disk_refuses(vestral::kernel::DiskStep::Write, file.native())) return errno == 0 ? 0 : -1;
    }
    return next_calls.write(fd, data, size);
}

extern "C" __attribute__((no_sanitize("thread"))) int close(int fd) {
    if (next_calls.close == nullptr) return static_cast<int>(::syscall(SYS_close, fd));
    if (vestral::kernel::held_disk.load() != nullptr) {
        std::error_code ec;
        const std::filesystem::path file = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (!ec) vestral::kernel::wait_while_held(vestral::kernel::DiskStep::Close, file.native());
    }
    return next_calls.close(fd);
}

extern "C" __attribute__((no_sanitize("thread"))) int munmap(void* start, size_t size) noexcept {
    static const auto real = reinterpret_cast<int (*)(void*, size_t)>(::dlsym(RTLD_NEXT, "munmap"));
    if (vestral::kernel::held_disk.load() != nullptr) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const auto first = reinterpret_cast<std::uintptr_t>(start);
        const std::uintptr_t end = first + (size + page - 1) / page * page;
        std::error_code ec;
        const std::filesystem::path file = std::filesystem::read_symlink(fmt::format("/proc/self/map_files/{:x}-{:x}", first, end), ec);
        if (!ec) vestral::kernel::wait_while_held(vestral::kernel::DiskStep::Unmap, file.native());
    }
    return real(start, size);
}

extern "C" __attribute__((no_sanitize("thread"))) int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (next_calls.open == nullptr) return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    if (vestral::kernel::disk_refuses(vestral::kernel::DiskStep::Create, path)) return -1;
    return next_calls.open(path, flags, mode);
}

// No runtime makes a temporary file before the program starts.
extern "C" __attribute__((no_sanitize("thread"))) int mkostemp(char* name, int flags) {
    static const auto real = reinterpret_cast<int (*)(char*, int)>(::dlsym(RTLD_NEXT, "mkostemp"));
    if (vestral::kernel::disk_refuses(vestral::kernel::DiskStep::Create, name)) return -1;
    return real(name, flags);
}

extern "C" __attribute__((no_sanitize("thread"))) int mkdir(const char* path, mode_t mode) noexcept {
    if (next_calls.mkdir == nullptr) return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
    if (vestral::kernel::disk_refuses(vestral::kernel::DiskStep::Create, path)) return -1;
    return next_calls.mkdir(path, mode);
}
