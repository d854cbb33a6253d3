#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/sha256.h"
#include "common/self_signed_certificate.h"
#include "common/tcp_keep_alive.h"
#include "common/unique_fd.h"
#include "json/reader.h"
#include "model_store/selection_commit.h"
#include "model_store/selection_lock.h"
#include "model_store/store_listing.h"
#include "kernel_client.h"
#include "kernel_fixture.h"
#include "test_support.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;
using vestral::testing::TempDir;
using vestral::testing::write_bytes;
using namespace vestral::kernel::testing;

json::Value parse_json(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value{};
}

const std::string* string_at(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m ? m->as_string() : nullptr;
}

// A home with a model store of two packs of one model that share nothing.
struct StoreHome {
    TempDir dir;
    fs::path home = dir.path() / "home";

    // Its object holds eight bytes that end in `digit` and is named by their digest.
    std::string add_pack(const std::string& model, const std::string& quant, char digit) {
        const std::string bytes = std::string("GGUFpac") + digit;
        const std::string digest = sha256_hex(bytes);
        fs::path object = home / "models" / "objects" / "sha256" / digest / "content";
        fs::create_directories(object.parent_path());
        write_bytes(object, bytes);
        fs::create_directories(home / "models" / "refs" / model);
        write_bytes(home / "models" / "refs" / model / (quant + ".json"),
                    R"({"model_id":")" + model + R"(","display_name":"d","quant":")" + quant +
                        R"(","suffix":")" + quant + R"(","pull":")" + model + ":" + quant +
                        R"(","filename":"f.vstr","path":"/x","url":"u","hf_revision":"r","sha256":")" + digest +
                        R"(","size_bytes":8,"installed_at_unix_seconds":1,"source":null})");
        return object.string();
    }
};

KernelState server_state_for(const fs::path& home) {
    KernelState state;
    state.options.backend = "native";
    state.pid = 4242;
    state.instance_token = "instance-1";
    state.home = home;
    return state;
}

TEST(KernelServer, HealthNamesThisInstanceAndClosesTheConnection) {
    TempDir dir;
    RunningKernel kernel(server_state_for(dir.path()));
    RawReply reply = send_plain(kernel.port(), {});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_NE(reply.head.find("Connection: close"), std::string::npos);
    json::Value health = parse_json(reply.body);
    EXPECT_EQ(*string_at(health, "status"), "ok");
    EXPECT_EQ(health.find("pid")->as_number()->u64(), 4242u);
    EXPECT_EQ(*string_at(health, "instance_token"), "instance-1");
    EXPECT_EQ(*health.find("model_installed")->as_bool(), false);
    EXPECT_TRUE(string_at(health, "server_version"));
}

std::uint16_t port_of(const sockaddr_in& address) { return ntohs(address.sin_port); }

// The kernel's own end of the connection whose client end is `client`, among this process's
// descriptors once the kernel has accepted it; -1 when it never shows.
int accepted_end_of(int client) {
    sockaddr_in near{};
    socklen_t length = sizeof near;
    if (getsockname(client, reinterpret_cast<sockaddr*>(&near), &length) != 0) return -1;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            sockaddr_in peer{};
            length = sizeof peer;
            if (fd != client && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
                port_of(peer) == port_of(near)) {
                return fd;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A client whose paused job waits silently for its answer may vanish without closing (asleep, off
// the network): the kernel probes every connection, so that one fails instead of holding the
// paused job, and a job worker with it, for ever.
TEST(KernelServer, ProbesEveryConnectionItAccepts) {
    TempDir dir;
    RunningKernel kernel(server_state_for(dir.path()));
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kernel.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = accepted_end_of(client.get());
    ASSERT_GE(accepted, 0) << "the kernel never accepted the connection";
    auto option = [&](int level, int name) {
        int value = 0;
        socklen_t length = sizeof value;
        EXPECT_EQ(getsockopt(accepted, level, name, &value, &length), 0);
        return value;
    };
    // The descriptor shows as soon as it is accepted, a moment before the kernel sets its options.
    const auto all_set = [&] {
        return option(SOL_SOCKET, SO_KEEPALIVE) == 1 && option(IPPROTO_TCP, TCP_KEEPIDLE) == kKeepAliveIdleSeconds &&
               option(IPPROTO_TCP, TCP_KEEPINTVL) == kKeepAliveIntervalSeconds && option(IPPROTO_TCP, TCP_KEEPCNT) == kKeepAliveProbes;
    };
    for (int attempt = 0; attempt < 1000 && !all_set(); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), kKeepAliveIdleSeconds);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), kKeepAliveIntervalSeconds);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), kKeepAliveProbes);
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int highest_open_fd() {
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    return highest;
}

// With no descriptor left the queued connections cannot be accepted: the server must wait for
// descriptors instead of retrying in a busy loop, and serve them once descriptors are free again.
TEST(KernelServer, WaitsOutADescriptorShortage) {
    TempDir dir;
    RunningKernel kernel(server_state_for(dir.path()));
    std::vector<int> clients(16);
    for (int& fd : clients) fd = ::socket(AF_INET, SOCK_STREAM, 0);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest_open_fd()) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Take every free number below the limit as well.
    std::vector<int> fillers;
    for (int fd = ::dup(clients.front()); fd >= 0; fd = ::dup(clients.front())) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kernel.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : clients) {
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const double spent = process_cpu_seconds() - before;
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(spent, 0.2) << "the accept loop kept a core busy";

    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kernel.port()) + "\r\n\r\n";
    const int last = clients.back();
    timeval wait{10, 0};
    setsockopt(last, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_EQ(::send(last, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply(64, '\0');
    const ssize_t got = ::recv(last, reply.data(), reply.size(), 0);
    ASSERT_GT(got, 0);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    for (int fd : clients) ::close(fd);
}

TEST(KernelServer, RefusesForeignHostAndOriginBeforeRouting) {
    TempDir dir;
    RunningKernel kernel(server_state_for(dir.path()));
    RawRequest put{"PUT", "/v1/config", std::nullopt, std::nullopt, std::nullopt, R"({"language":"fr"})"};
    put.host = "attacker.example:" + std::to_string(kernel.port());
    EXPECT_EQ(send_plain(kernel.port(), put).status, 421u);
    put.host.reset();
    put.origin = "http://attacker.example";
    EXPECT_EQ(send_plain(kernel.port(), put).status, 403u);
    EXPECT_FALSE(fs::exists(dir.path() / "config.json"));
}

// A 404 or 405 names the path it was asked for but never the query, where a caller may have put
// a token.
TEST(KernelServer, ARefusalOfAnUnknownRouteOrMethodRepeatsNoQuery) {
    TempDir dir;
    RunningKernel kernel(server_state_for(dir.path()));
    const struct {
        RawRequest request;
        unsigned status;
        std::string text;
    } cases[] = {
        {{"GET", "/v1/nowhere?token=vstr_0123456789"}, 404, "no route for GET /v1/nowhere"},
        {{"PATCH", "/v1/config?api_key=k3y&x=1"}, 405, "method PATCH is not allowed on /v1/config"},
    };
    for (const auto& c : cases) {
        const RawReply reply = send_plain(kernel.port(), c.request);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const json::Value body = parse_json(reply.body);
        const json::Value* error = body.find("error");
        ASSERT_NE(error, nullptr) << reply.body;
        EXPECT_EQ(*string_at(*error, "message"), c.text);
    }
}

// A head is answered before its body: a web page can make a browser send a large upload to the
// kernel, and its refusal must come before any of the body is taken into memory; a client that
// asks to be told before it sends its body hears "100 Continue" once its head is admitted.
TEST(KernelServer, AHeadIsAnsweredBeforeItsBody) {
    TempDir dir;
    RunningKernel kernel(server_state_for(dir.path()));
    const std::string port = std::to_string(kernel.port());
    const std::string upload = "POST /v1/audio/transcriptions HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                               "Content-Length: 4194304\r\n";
    const std::string waiting = "PUT /v1/config HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n";
    struct Case {
        std::string head;
        unsigned status;
    };
    const Case cases[] = {
        {upload + "Host: attacker.example:" + port + "\r\n", 421},
        {upload + "Host: 127.0.0.1:" + port + "\r\nOrigin: http://attacker.example\r\n", 403},
        {waiting + "Host: 127.0.0.1:" + port + "\r\n", 100},
        {waiting + "Host: 127.0.0.1:" + port + "\r\nOrigin: http://attacker.example\r\n", 403},
    };
    for (const auto& c : cases) {
        // The head announces a body that is never sent.
        EXPECT_EQ(send_raw(kernel.port(), c.head + "\r\n", std::chrono::seconds(2)).status, c.status) << c.head;
    }
    // With the body sent after it, the request is answered as any other.
    RawReply reply = send_raw(kernel.port(), waiting + "Host: 127.0.0.1:" + port + "\r\n\r\n{}");
    EXPECT_EQ(reply.status, 100u);
    EXPECT_EQ(reply.body.substr(0, 12), "HTTP/1.1 200") << reply.body;
}

// Uploads may declare their length; only the length limit of the request's target applies, and
// a length over it is answered at once.
TEST(KernelServer, DeclaredLengthsMeetTheLimitOfTheirTarget) {
    TempDir dir;
    RunningKernel kernel(server_state_for(dir.path()));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(kernel.port()) + "\r\n";
    const std::string nine_mib(9u << 20, 'x');
    struct Case {
        std::string head;
        std::string body;
        unsigned status;
    };
    const Case cases[] = {
        // Read whole and routed: the form is then refused as malformed.
        {"POST /v1/audio/transcriptions HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n", nine_mib,
         400},
        {"POST /v1/audio/transcriptions HTTP/1.1\r\nContent-Length: 1073741825\r\n", "", 413},
        {"PUT /v1/config HTTP/1.1\r\nContent-Length: 9437184\r\n", "", 413},
    };
    for (const auto& c : cases) {
        std::string head = c.head + host;
        if (!c.body.empty()) head += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
        RawReply reply = send_raw(kernel.port(), head + "\r\n" + c.body);
        EXPECT_EQ(reply.status, c.status) << c.head << reply.body;
    }
}

// A target no route serves is answered 404 from the request's head, whatever body it declares and
// without waiting for it: only the head is sent.
TEST(KernelServer, AnUnservedTargetIsAnsweredFromItsHead) {
    TempDir dir;
    RunningKernel kernel(server_state_for(dir.path()));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(kernel.port()) + "\r\n";
    const struct {
        std::string request_line;
        std::string framing;
        std::string path;
    } cases[] = {
        {"POST /v1/audio/translations", "Content-Length: 16", "/v1/audio/translations"},
        {"POST /v1/audio/translations", "Content-Length: 9437184", "/v1/audio/translations"},  // past the usual limit
        {"POST /v1/audio/translations?x=1", "Content-Length: 2000000000", "/v1/audio/translations"},  // past every limit
        {"POST /v1/audio/translations", "Transfer-Encoding: chunked", "/v1/audio/translations"},
        {"PUT /v1/audio/transcriptions-old", "Content-Length: 9437184", "/v1/audio/transcriptions-old"},  // a served name's prefix
        {"PUT /v1", "Content-Length: 9437184", "/v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_line + " " + c.framing);
        const RawReply reply = send_raw(kernel.port(), c.request_line + " HTTP/1.1\r\n" + host + c.framing + "\r\n\r\n");
        EXPECT_EQ(reply.status, 404u) << reply.head;
        const std::string method = c.request_line.substr(0, c.request_line.find(' '));
        EXPECT_EQ(reply.body, R"({"error":{"message":"no route for )" + method + " " + c.path + R"("}})");
    }
}

// A body read into a JSON value tree, which holds tens of times the text, has a limit of its own;
// bodies past the memory limit are spooled and still read whole.
TEST(KernelServer, BodiesReadIntoAValueTreeMeetTheirOwnLimit) {
    TempDir dir;
    ServerLimits limits;
    limits.memory_body_limit = 64;
    RunningKernel kernel(server_state_for(dir.path()), std::nullopt, std::nullopt, limits);
    const std::string preferences = R"({"language":"fr"})";
    const struct {
        std::string path;
        std::size_t size;
        unsigned status;
    } cases[] = {
        {"/v1/config", preferences.size(), 200},
        {"/v1/config", kJsonTreeBodyLimit, 200},
        {"/v1/config", kJsonTreeBodyLimit + 1, 413},
        {"/v1/voice-id/persons/person_a", kJsonTreeBodyLimit + 1, 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.size));
        std::string body = preferences + std::string(c.size - preferences.size(), ' ');
        RawReply reply = send_plain(kernel.port(), {c.path == "/v1/config" ? "PUT" : "PATCH", c.path, std::nullopt, std::nullopt, std::nullopt, body});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 413) {
            EXPECT_NE(reply.body.find("request body is too large"), std::string::npos) << reply.body;
        }
    }
    auto stored = config::load_engine_config(dir.path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->preferences.language, "fr");
}

// A body of at least `bytes` in chunks of 64 KiB, without its last chunk.
std::string chunks_of(std::size_t bytes) {
    const std::string chunk = "10000\r\n" + std::string(64 * 1024, 'x') + "\r\n";
    std::string body;
    for (std::size_t sent = 0; sent < bytes; sent += 64 * 1024) body += chunk;
    return body;
}

// A client still sending a body the kernel refused, from its head or midway, hears the refusal
// and its reason instead of a reset connection.
TEST(KernelServer, ARefusalReachesAClientStillSendingItsBody) {
    auto cert = make_self_signed_certificate({"localhost", "127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error();
    const std::string four_mib(4u << 20, 'x');
    const std::string json_put = "PUT /v1/config HTTP/1.1\r\nContent-Type: application/json\r\n";
    struct Case {
        std::string what;
        std::string head;
        std::string body;
        unsigned status;
        std::string message;
        bool server_mode = false;
        bool no_general_connection = false;
    };
    const Case cases[] = {
        {"declared length past the target's limit", json_put + "Content-Length: 9437184\r\n", four_mib, 413,
         "request body is too large"},
        {"declared length past every limit",
         "POST /v1/audio/transcriptions HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 2147483648\r\n",
         four_mib, 413, "request body is too large"},
        {"chunked body past the limit", json_put + "Transfer-Encoding: chunked\r\n", chunks_of(24u << 20), 413,
         "request body is too large"},
        {"foreign origin", json_put + "Origin: http://attacker.example\r\nContent-Length: 4194304\r\n", four_mib, 403,
         "request Origin is not allowed"},
        {"no connection left", json_put + "Content-Length: 4194304\r\n", four_mib, 503, "the kernel has too many connections open",
         false, true},
        {"no token in server mode", json_put + "Content-Length: 4194304\r\n", four_mib, 401,
         "a valid administrator bearer token is required", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        KernelState state = server_state_for(dir.path());
        ServerLimits limits;
        if (c.no_general_connection) limits.reserved_connections = limits.max_connections;
        std::optional<std::string> token;
        std::optional<TlsIdentity> tls;
        if (c.server_mode) {
            state.options.tls = TlsOptions{{"localhost", "127.0.0.1"}, "ADMIN_VAR"};
            token = "vstr_adm_token";
            tls = TlsIdentity{cert->certificate_pem, cert->private_key_pem};
        }
        RunningKernel kernel(state, token, tls, limits);
        const std::string host = "Host: 127.0.0.1:" + std::to_string(kernel.port()) + "\r\n";
        RawReply reply = send_uploading(kernel.port(), c.head + host + "\r\n" + c.body, c.server_mode);
        EXPECT_EQ(reply.status, c.status) << (reply.write_failed ? "the upload was cut short" : reply.head);
        if (reply.status != c.status) continue;
        const json::Value body = parse_json(reply.body);
        const json::Value* error = body.find("error");
        ASSERT_NE(error, nullptr) << reply.body;
        EXPECT_EQ(*string_at(*error, "message"), c.message);
    }
}

// A chunk line that never ends is not body, so no body limit stops it; the server must stop
// taking it long before the client has written it all.
TEST(KernelServer, StopsReadingAChunkLineThatNeverEnds) {
    TempDir dir;
    RunningKernel kernel(server_state_for(dir.path()));
    std::string request = "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kernel.port()) +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=";
    request.append(64u << 20, 'a');
    EXPECT_TRUE(send_raw(kernel.port(), request, std::chrono::seconds(1)).write_failed);
}

TEST(KernelServer, DevicesProveTheCpuProvider) {
    TempDir dir;
    RunningKernel kernel(server_state_for(dir.path()));
    json::Value devices = parse_json(send_plain(kernel.port(), {"GET", "/v1/devices"}).body);
    EXPECT_EQ(*string_at(devices, "default_execution_target"), "cpu");
    std::vector<std::string> targets;
    std::vector<std::string> metas;
    for (const auto& d : *devices.find("devices")->as_array()) {
        targets.push_back(*string_at(d, "target"));
        metas.push_back(*string_at(d, "meta"));
        EXPECT_EQ(*string_at(d, "effective_target"), "cpu");
        ASSERT_NE(d.find("memory"), nullptr);
        EXPECT_TRUE(d.find("memory")->is_null());
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"auto", "cpu"}));
    EXPECT_EQ(metas, (std::vector<std::string>{"best available backend", "local CPU backend"}));
}

TEST(KernelServer, PreferencesRoundTripThroughConfigJson) {
    TempDir dir;
    RunningKernel kernel(server_state_for(dir.path()));
    RawReply put = send_plain(kernel.port(), {"PUT", "/v1/config", std::nullopt, std::nullopt, std::nullopt,
                                              R"({"preferences":{"language":"fr","hotwords":["a"]}})"});
    ASSERT_EQ(put.status, 200u) << put.body;
    json::Value stored = parse_json(vestral::testing::read_bytes(dir.path() / "config.json"));
    EXPECT_EQ(*string_at(*stored.find("preferences"), "language"), "fr");
    json::Value got = parse_json(send_plain(kernel.port(), {"GET", "/v1/config"}).body);
    EXPECT_EQ(*string_at(*got.find("preferences"), "language"), "fr");

    RawReply bad = send_plain(kernel.port(), {"PUT", "/v1/config", std::nullopt, std::nullopt, std::nullopt,
                                              R"({"preferences":{"language":7}})"});
    EXPECT_EQ(bad.status, 400u);
    EXPECT_NE(bad.body.find(R"({"error":{"message":)"), std::string::npos);
    EXPECT_EQ(send_plain(kernel.port(), {"POST", "/v1/config"}).status, 405u);
    EXPECT_EQ(send_plain(kernel.port(), {"GET", "/v1/nothing"}).status, 404u);
}

TEST(KernelServer, ListsAndDeletesInstalledPacks) {
    StoreHome store;
    std::string bound = store.add_pack("whisper-tiny", "q8_0", 'a');
    store.add_pack("whisper-base", "q8_0", 'b');
    KernelState state = server_state_for(store.home);
    state.model->bind(BoundPack{.path = bound});
    RunningKernel kernel(state);

    json::Value local = parse_json(send_plain(kernel.port(), {"GET", "/v1/models/local"}).body);
    ASSERT_EQ(local.find("data")->as_array()->size(), 2u);
    json::Value served = parse_json(send_plain(kernel.port(), {"GET", "/v1/models"}).body);
    ASSERT_EQ(served.find("data")->as_array()->size(), 1u);
    EXPECT_EQ(*string_at(served.find("data")->as_array()->front(), "pull"), "whisper-tiny:q8_0");

    EXPECT_EQ(send_plain(kernel.port(), {"DELETE", "/v1/models/unknown"}).status, 404u);
    RawReply deleted = send_plain(kernel.port(), {"DELETE", "/v1/models/whisper-base%3Aq8_0"});
    ASSERT_EQ(deleted.status, 200u) << deleted.body;
    EXPECT_FALSE(fs::exists(store.home / "models" / "refs" / "whisper-base"));
    EXPECT_FALSE(fs::exists(store.home / "models" / "objects" / "sha256" / sha256_hex("GGUFpacb")));
    EXPECT_TRUE(fs::exists(bound));
    local = parse_json(send_plain(kernel.port(), {"GET", "/v1/models/local"}).body);
    EXPECT_EQ(local.find("data")->as_array()->size(), 1u);

    // The pack the kernel serves goes as well; the kernel then serves none and says why.
    RawReply served_deleted = send_plain(kernel.port(), {"DELETE", "/v1/models/whisper-tiny%3Aq8_0"});
    ASSERT_EQ(served_deleted.status, 200u) << served_deleted.body;
    EXPECT_FALSE(fs::exists(bound));
    served = parse_json(send_plain(kernel.port(), {"GET", "/v1/models"}).body);
    EXPECT_TRUE(served.find("data")->as_array()->empty());
    json::Value health = parse_json(send_plain(kernel.port(), {"GET", "/health"}).body);
    EXPECT_EQ(*health.find("model_installed")->as_bool(), false);
    EXPECT_EQ(*health.find("model_resident")->as_bool(), false);
}

// A quant stored under two spellings (q8 and q8_0) is listed once, but a removal takes both
// references, and the content of each that no reference left names: another model's stays.
TEST(KernelServer, RemovingAModelTakesTheContentOfEachOfItsReferences) {
    struct Case {
        const char* name;
        char passed_over;  // the content of the reference the listing passes over
        bool kept;
    };
    for (const Case c : {Case{"content of its own", 'c', false}, Case{"another model's content", 'a', true}}) {
        SCOPED_TRACE(c.name);
        StoreHome store;
        const fs::path other = store.add_pack("whisper-tiny", "q8_0", 'a');
        const fs::path listed = store.add_pack("whisper-base", "q8", 'b');
        const fs::path passed_over = store.add_pack("whisper-base", "q8_0", c.passed_over);
        RunningKernel kernel(server_state_for(store.home));
        json::Value local = parse_json(send_plain(kernel.port(), {"GET", "/v1/models/local"}).body);
        ASSERT_EQ(local.find("data")->as_array()->size(), 2u);
        RawReply deleted = send_plain(kernel.port(), {"DELETE", "/v1/models/whisper-base"});
        ASSERT_EQ(deleted.status, 200u) << deleted.body;
        EXPECT_FALSE(fs::exists(store.home / "models" / "refs" / "whisper-base"));
        EXPECT_FALSE(fs::exists(listed.parent_path()));
        EXPECT_EQ(fs::exists(passed_over), c.kept);
        EXPECT_TRUE(fs::exists(other));
    }
}

// Removing the default's last pack leaves no default, not one "not installed"; removing another
// model's pack leaves the default alone. The default is either configured or committed.
TEST(KernelServer, RemovingTheDefaultsLastPackUnsetsTheDefault) {
    for (const bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "committed" : "configured");
        StoreHome store;
        store.add_pack("whisper-tiny", "q8_0", 'a');
        store.add_pack("whisper-base", "q8_0", 'b');
        if (committed) {
            auto listing = model_store::list_installed_packs(store.home);
            ASSERT_TRUE(listing.has_value());
            auto packs = model_store::into_installed_packs(std::move(*listing));
            auto tiny = std::find_if(packs.begin(), packs.end(), [](const auto& p) { return p.model_id == "whisper-tiny"; });
            ASSERT_NE(tiny, packs.end());
            ASSERT_TRUE(model_store::commit_default_selection(store.home, *tiny, "whisper").has_value());
        } else {
            ASSERT_TRUE(model_store::update_config_under_selection_lock(
                            store.home, [](config::VestralConfigDocument& d) { d.engine.default_model = "whisper-tiny"; })
                            .has_value());
        }
        RunningKernel kernel(server_state_for(store.home));
        auto status = [&] {
            return *string_at(parse_json(send_plain(kernel.port(), {"GET", "/v1/models/default"}).body), "default_model_status");
        };
        ASSERT_EQ(status(), "installed");
        ASSERT_EQ(send_plain(kernel.port(), {"DELETE", "/v1/models/whisper-base%3Aq8_0"}).status, 200u);
        EXPECT_EQ(status(), "installed");
        ASSERT_EQ(send_plain(kernel.port(), {"DELETE", "/v1/models/whisper-tiny%3Aq8_0"}).status, 200u);
        EXPECT_EQ(status(), "unset");
        EXPECT_TRUE(parse_json(vestral::testing::read_bytes(store.home / "config.json")).find("default_model")->is_null());
    }
}

TEST(KernelServer, DefaultModelIsUnsetOnAFreshHome) {
    TempDir dir;
    RunningKernel kernel(server_state_for(dir.path()));
    json::Value reply = parse_json(send_plain(kernel.port(), {"GET", "/v1/models/default"}).body);
    EXPECT_EQ(*string_at(reply, "object"), "model.default");
    EXPECT_EQ(*string_at(reply, "default_model_status"), "unset");
    EXPECT_EQ(*string_at(reply, "activation"), "unavailable");
    EXPECT_TRUE(reply.find("pack")->is_null());
    ASSERT_NE(reply.find("idle_switch_pending"), nullptr);
    EXPECT_TRUE(reply.find("idle_switch_pending")->is_null());
}

TEST(KernelServer, ServerModeServesTlsAndRequiresTheAdministratorToken) {
    TempDir dir;
    auto cert = make_self_signed_certificate({"localhost", "127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error();
    KernelState state = server_state_for(dir.path());
    state.options.tls = TlsOptions{{"localhost", "127.0.0.1"}, "ADMIN_VAR"};
    state.instance_token = "instance-1";
    RunningKernel kernel(state, std::string("vstr_adm_token"), TlsIdentity{cert->certificate_pem, cert->private_key_pem});

    RawReply health = send_tls(kernel.port(), {});
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.peer_fingerprint, cert->sha256_fingerprint);
    // A caller without a token learns only that the kernel is up.
    EXPECT_EQ(health.body, R"({"status":"ok"})");
    EXPECT_EQ(send_tls(kernel.port(), {"GET", "/v1/pairing/requests"}).status, 401u);
    RawRequest authorized{"GET", "/v1/pairing/requests"};
    authorized.authorization = "Bearer vstr_adm_token";
    RawReply list = send_tls(kernel.port(), authorized);
    EXPECT_EQ(list.status, 200u);
    EXPECT_EQ(list.body, "[]");
    // The run log is the operator's alone.
    EXPECT_EQ(send_tls(kernel.port(), {"GET", "/v1/runtime/runs"}).status, 401u);
    EXPECT_EQ(send_tls(kernel.port(), {"DELETE", "/v1/runtime/runs"}).status, 401u);
    RawRequest runs{"GET", "/v1/runtime/runs"};
    runs.authorization = authorized.authorization;
    EXPECT_EQ(send_tls(kernel.port(), runs).body, R"({"data":[]})");
    authorized.host = "localhost:" + std::to_string(kernel.port());
    EXPECT_EQ(send_tls(kernel.port(), authorized).status, 200u);
    authorized.path = "/health";
    const json::Value operator_health = parse_json(send_tls(kernel.port(), authorized).body);
    const std::string* token = string_at(operator_health, "instance_token");
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(*token, "instance-1");
    ASSERT_NE(operator_health.find("pid"), nullptr);
    EXPECT_EQ(operator_health.find("pid")->as_number()->u64(), 4242u);

    // A client asks to pair without a token and gets the safety code of this certificate; the
    // client routes still need a paired device's token.
    RawRequest ask{"POST", "/v1/pairing/requests"};
    RawReply asked = send_tls(kernel.port(), ask);
    EXPECT_EQ(asked.status, 202u) << asked.body;
    const json::Value pending = parse_json(asked.body);
    const std::string* code = string_at(pending, "safety_code");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(*code, PairingBook(cert->sha256_fingerprint).safety_code());
    EXPECT_EQ(PairingBook("abc").safety_code(), "BA78-16BF");
    const std::string* id = string_at(pending, "request_id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(send_tls(kernel.port(), {"GET", "/v1/pairing/requests/" + *id + "/credential"}).status, 202u);
    EXPECT_EQ(send_tls(kernel.port(), {"POST", "/v1/pairing/requests/" + *id + "/approve"}).status, 401u);
    RawRequest models{"GET", "/v1/models"};
    models.authorization = "Bearer vstr_not-a-device";
    EXPECT_EQ(send_tls(kernel.port(), models).status, 401u);

    // Approved and collected, the device's token reads the whole health record, all but the
    // instance token, which is the operator's.
    RawRequest approve{"POST", "/v1/pairing/requests/" + *id + "/approve"};
    approve.authorization = authorized.authorization;
    ASSERT_EQ(send_tls(kernel.port(), approve).status, 200u);
    const json::Value credential = parse_json(send_tls(kernel.port(), {"GET", "/v1/pairing/requests/" + *id + "/credential"}).body);
    const std::string* device_token = string_at(credential, "bearer_token");
    ASSERT_NE(device_token, nullptr);
    RawRequest device_health{"GET", "/health"};
    device_health.authorization = "Bearer " + *device_token;
    const json::Value paired = parse_json(send_tls(kernel.port(), device_health).body);
    ASSERT_NE(paired.find("pid"), nullptr);
    EXPECT_EQ(paired.find("pid")->as_number()->u64(), 4242u);
    EXPECT_NE(paired.find("model_installed"), nullptr);
    EXPECT_TRUE(paired.find("instance_token")->is_null());

    // One client address holds only its share of the waiting requests.
    for (std::size_t i = 0; i < kMaxPendingPairingsPerClient; ++i) EXPECT_EQ(send_tls(kernel.port(), ask).status, 202u) << i;
    RawReply refused = send_tls(kernel.port(), ask);
    EXPECT_EQ(refused.status, 429u);
    EXPECT_NE(refused.body.find("too many pairing requests from this address"), std::string::npos) << refused.body;
}

// In server mode a caller without a token reaches only the health probe and the pairing request,
// whose body names a device in a few bytes: a longer body is refused from its head or as soon as
// it passes the bound, so that strangers cannot hold connections and spool space with large, slow
// uploads. A caller with a token keeps the usual limit.
TEST(KernelServer, ServerModeBoundsTheBodiesOfCallersWithoutAToken) {
    TempDir dir;
    auto cert = make_self_signed_certificate({"localhost", "127.0.0.1"});
    ASSERT_TRUE(cert) << cert.error();
    KernelState state = server_state_for(dir.path());
    state.options.tls = TlsOptions{{"localhost", "127.0.0.1"}, "ADMIN_VAR"};
    RunningKernel kernel(state, std::string("vstr_adm_token"), TlsIdentity{cert->certificate_pem, cert->private_key_pem});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(kernel.port()) + "\r\n";
    const std::string ask = "POST /v1/pairing/requests HTTP/1.1\r\n" + host;
    const std::string large(64 * 1024, ' ');
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + large + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string text;
        unsigned status;
    } cases[] = {
        // Only the head is sent: the refusal must not wait for the body.
        {"a pairing request declaring a large body", ask + "Content-Length: 65536\r\n\r\n", 413},
        {"a health probe declaring a large body", "GET /health HTTP/1.1\r\n" + host + "Content-Length: 65536\r\n\r\n", 413},
        {"a pairing request with a large chunked body", ask + chunked, 413},
        {"a pairing request naming its device", ask + "Content-Length: 24\r\n\r\n{\"device_name\":\"laptop\"}", 202},
        {"the operator's pairing request with a large body",
         ask + "Authorization: Bearer vstr_adm_token\r\nContent-Length: 65536\r\n\r\n" + large, 202},
    };
    for (const Case& c : cases) {
        const RawReply reply = send_uploading(kernel.port(), c.text, true);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    }
}

}  // namespace
}  // namespace vestral::kernel
