#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "facility_harness.h"
#include "loopback_listener.h"
#include "shell/facilities/http_facility.h"
#include "shell/facilities/http_fetch.h"
#include "shell/facilities/kernel_routes.h"
#include "test_support.h"

namespace vestral::testing {
namespace {

// A loopback HTTP server for one exchange: records the request, sends `head` and `body`, and
// with `hold` keeps the connection open afterwards until it is stopped.
class OneShotServer {
public:
    OneShotServer(std::string head, std::string body, bool hold = false)
        : head_(std::move(head)), body_(std::move(body)), hold_(hold) {
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        stop_ = true;
        listener_.stop_accepting();
        thread_.join();
    }
    std::string origin() const { return "http://" + listener_.address(); }
    std::string url(std::string_view path = "/health") const { return origin() + std::string(path); }
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    void serve() {
        const UniqueFd accepted = listener_.accept();
        if (!accepted.valid()) return;
        const int fd = accepted.get();
        std::string in;
        char buf[4096];
        // The head, then as many body bytes as Content-Length announces.
        while (true) {
            const std::size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::size_t cl = in.find("Content-Length: ");
                const std::size_t want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
                if (in.size() >= end + 4 + want) break;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            request_ = in;
        }
        const std::string out = head_ + body_;
        for (std::size_t sent = 0; sent < out.size();) {
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        while (hold_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::string head_, body_;
    bool hold_;
    LoopbackListener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string request_;
};

std::string fetch_args(const std::string& url, const std::string& rest = R"("method":"GET")") {
    return R"({"clientConfig":{"url":)" + json::write(json::Value(url)) + "," + rest + "}}";
}

std::string rid_args(const std::string& rid, const std::string& rest = "") {
    return R"({"rid":)" + rid + rest + "}";
}

// The body the channel carried: chunks end in 0, the end is the single byte 1.
std::pair<std::string, bool> streamed(const std::vector<dispatch::Bytes>& messages) {
    std::string body;
    bool ended = false;
    for (const dispatch::Bytes& m : messages) {
        if (m == dispatch::Bytes{1}) {
            ended = true;
            continue;
        }
        if (m.empty() || m.back() != 0 || ended) return {"(bad frame)", false};
        body.append(m.begin(), m.end() - 1);
    }
    return {body, ended};
}

TEST(HttpFacility, FetchesOnlyFromLoopbackOverPlainHttp) {
    FacilityHarness h;
    h.run_kernel_at("http://127.0.0.1:1");
    for (const char* url : {"https://127.0.0.1:8443/", "http://10.0.0.1:80/", "http://127.0.0.1.evil.example:80/",
                            "http://[::1]:80/", "http://example.com@evil.example/", " http://127.0.0.1:80/",
                            "ftp://127.0.0.1/", "http://127.0.0.1:80\\@evil.example/"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(h.call("plugin:http|fetch", fetch_args(url)).error(),
                  std::string("url not allowed on the configured scope: ") + url);
    }
    EXPECT_TRUE(h.call("plugin:http|fetch", fetch_args("http://127.0.0.1:1/health")).ok());
    EXPECT_EQ(h.call("plugin:http|fetch", fetch_args("http://127.0.0.1:1/health", R"("method":"GET\r\nX: y")")).error(),
              "invalid HTTP method: GET\r\nX: y");
    EXPECT_EQ(h.call("plugin:http|fetch", fetch_args("http://127.0.0.1:1/health", R"("headers":[["X-A","1\r\nHost: evil"]])")).error(),
              "invalid HTTP header: X-A");
    EXPECT_EQ(h.call("plugin:http|fetch_send", rid_args("999")).error(), "resource id 999 is invalid");
}

TEST(HttpFacility, SendsTheRequestAndStreamsABodyLargerThanTheBuffer) {
    std::string body(3 * platform::kBufferedBodyBytes + 17, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    OneShotServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", body);
    FacilityHarness h;
    h.run_kernel_at(server.origin());
    FacilityReply rid = h.call("plugin:http|fetch", fetch_args(server.url("/v1/config"),
                                                              R"("method":"PUT","headers":[["X-Vestral","1"]],"data":[104,105])"));
    ASSERT_TRUE(rid.ok()) << rid.error();
    FacilityReply head = h.call("plugin:http|fetch_send", rid_args(rid.answer->json));
    ASSERT_TRUE(head.ok()) << head.error();
    json::Value response = head.value();
    EXPECT_EQ(response.find("status")->as_number()->u64(), 200u);
    EXPECT_EQ(*response.find("statusText")->as_string(), "OK");
    EXPECT_EQ(*response.find("url")->as_string(), server.url("/v1/config"));
    EXPECT_EQ(json::write(response.find("headers")->as_array()->front()), R"(["Content-Type","text/plain"])");

    const std::string body_rid = json::write(*response.find("rid"));
    FacilityReply done = h.call("plugin:http|fetch_read_body", rid_args(body_rid, R"(,"streamChannel":"__CHANNEL__:4")"));
    ASSERT_TRUE(done.ok()) << done.error();
    auto [received, ended] = streamed(h.channels->taken());
    EXPECT_TRUE(ended);
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body);

    const std::string request = server.request();
    EXPECT_TRUE(request.starts_with("PUT /v1/config HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("X-Vestral: 1\r\n"), std::string::npos);
    EXPECT_TRUE(request.ends_with("\r\n\r\nhi"));
    // The response is used up.
    EXPECT_EQ(h.call("plugin:http|fetch_read_body", rid_args(body_rid, R"(,"streamChannel":"__CHANNEL__:4")")).error(),
              "resource id " + body_rid + " is invalid");
}

TEST(HttpFacility, RedirectionsComeBackUnfollowed) {
    OneShotServer server("HTTP/1.1 302 Found\r\nLocation: http://example.com/\r\nContent-Length: 0\r\n\r\n", "");
    FacilityHarness h;
    h.run_kernel_at(server.origin());
    FacilityReply rid = h.call("plugin:http|fetch", fetch_args(server.url()));
    FacilityReply head = h.call("plugin:http|fetch_send", rid_args(rid.answer->json));
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_EQ(head.value().find("status")->as_number()->u64(), 302u);
    EXPECT_EQ(*head.value().find("url")->as_string(), server.url());
}

TEST(HttpFacility, CancelledRequestsAndBodiesEndWithTheCancelText) {
    FacilityHarness h;
    h.run_kernel_at("http://127.0.0.1:1");
    FacilityReply rid = h.call("plugin:http|fetch", fetch_args("http://127.0.0.1:1/health"));
    EXPECT_TRUE(h.call("plugin:http|fetch_cancel", rid_args(rid.answer->json)).ok());
    EXPECT_EQ(h.call("plugin:http|fetch_send", rid_args(rid.answer->json)).error(), "Request cancelled");

    // The server announces more than it sends and keeps the connection open.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "partial", true);
    h.run_kernel_at(server.origin());
    FacilityReply second = h.call("plugin:http|fetch", fetch_args(server.url()));
    FacilityReply head = h.call("plugin:http|fetch_send", rid_args(second.answer->json));
    ASSERT_TRUE(head.ok()) << head.error();
    const std::string body_rid = json::write(*head.value().find("rid"));
    h.call("plugin:http|fetch_read_body", rid_args(body_rid, R"(,"streamChannel":"__CHANNEL__:1")"), "main", true, false);
    EXPECT_TRUE(h.call("plugin:http|fetch_cancel_body", rid_args(body_rid)).ok());
    auto read = h.last_answer();
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->ok);
    EXPECT_EQ(read->json, R"("Request cancelled")");
}

// Requests a page fetches and never sends are bounded; a request that ends frees its place.
TEST(HttpFacility, OpenRequestsAreBoundedAndAnEndedOneFreesItsPlace) {
    FacilityHarness h;
    h.run_kernel_at("http://127.0.0.1:1");
    std::vector<std::string> rids;
    for (std::size_t i = 0; i < platform::kMaxHttpResources; ++i) {
        FacilityReply rid = h.call("plugin:http|fetch", fetch_args("http://127.0.0.1:1/health"));
        ASSERT_TRUE(rid.ok()) << i << ": " << rid.error();
        rids.push_back(rid.answer->json);
    }
    EXPECT_EQ(h.call("plugin:http|fetch", fetch_args("http://127.0.0.1:1/health")).error(), platform::kTooManyHttpResourcesText);
    EXPECT_TRUE(h.call("plugin:http|fetch_cancel", rid_args(rids.front())).ok());
    EXPECT_EQ(h.call("plugin:http|fetch_send", rid_args(rids.front())).error(), "Request cancelled");
    EXPECT_TRUE(h.call("plugin:http|fetch", fetch_args("http://127.0.0.1:1/health")).ok());
    EXPECT_EQ(h.call("plugin:http|fetch", fetch_args("http://127.0.0.1:1/health")).error(), platform::kTooManyHttpResourcesText);
}

// An exchange whose head the page took and whose body, larger than the shell buffers, it never reads.
struct UnreadBody : ::testing::Test {
    void SetUp() override {
        h.run_kernel_at(server.origin());
        FacilityReply sent = h.call("plugin:http|fetch", fetch_args(server.url()));
        FacilityReply head = h.call("plugin:http|fetch_send", rid_args(sent.answer->json));
        ASSERT_TRUE(head.ok()) << head.error();
        body_rid = json::write(*head.value().find("rid"));
    }
    const std::string body = std::string(3 * platform::kBufferedBodyBytes, 'x');
    OneShotServer server{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", body};
    FacilityHarness h;
    std::string body_rid;
};

// A page that goes leaves requests unsent and bodies unread: they end with it and free their
// places, so the next page fetches as the first did.
TEST_F(UnreadBody, APageThatEndsTakesItsRequestsAndBodiesWithIt) {
    std::vector<std::string> unsent;
    while (unsent.size() + 1 < platform::kMaxHttpResources) {
        FacilityReply rid = h.call("plugin:http|fetch", fetch_args(server.url()));
        ASSERT_TRUE(rid.ok()) << rid.error();
        unsent.push_back(rid.answer->json);
    }
    EXPECT_EQ(h.call("plugin:http|fetch", fetch_args(server.url())).error(), platform::kTooManyHttpResourcesText);

    h.facilities->page_ended("main");
    for (const std::string& rid : {unsent.front(), unsent.back()}) {
        EXPECT_EQ(h.call("plugin:http|fetch_send", rid_args(rid)).error(), "resource id " + rid + " is invalid");
    }
    EXPECT_EQ(h.call("plugin:http|fetch_read_body", rid_args(body_rid, R"(,"streamChannel":"__CHANNEL__:1")")).error(),
              "resource id " + body_rid + " is invalid");
    EXPECT_TRUE(h.call("plugin:http|fetch", fetch_args(server.url())).ok());
    // The exchange whose body nobody reads was cancelled: it no longer holds the shutdown.
    auto shutdown = std::async(std::launch::async, [&] { h.app.tasks().shutdown(); });
    const bool ended = shutdown.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) h.call("plugin:http|fetch_cancel_body", rid_args(body_rid));
    EXPECT_TRUE(ended);
}

// A page that took the head and never reads the body must not hold the task run time's shutdown.
TEST_F(UnreadBody, ShutdownEndsAnExchangeWhoseBodyNobodyReads) {
    auto shutdown = std::async(std::launch::async, [&] { h.app.tasks().shutdown(); });
    const bool ended = shutdown.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Lets a shutdown that hangs end, so the test fails instead of hanging.
    if (!ended) h.call("plugin:http|fetch_cancel_body", rid_args(body_rid));
    EXPECT_TRUE(ended);
}

// A relaunch settles the tasks as the exit does, so an exchange whose body nobody reads does not
// hold it; when the fresh start fails, the pages fetch again.
TEST_F(UnreadBody, ARelaunchEndsItAndAFailedOneLetsThePagesFetchAgain) {
    h.app.tasks().settle();
    EXPECT_EQ(h.call("plugin:http|fetch_read_body", rid_args(body_rid, R"(,"streamChannel":"__CHANNEL__:1")")).error(),
              "Request cancelled");

    h.app.tasks().resume();
    OneShotServer next("HTTP/1.1 204 No Content\r\n\r\n", "");
    h.run_kernel_at(next.origin());
    FacilityReply rid = h.call("plugin:http|fetch", fetch_args(next.url()));
    ASSERT_TRUE(rid.ok()) << rid.error();
    FacilityReply head = h.call("plugin:http|fetch_send", rid_args(rid.answer->json));
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_EQ(head.value().find("status")->as_number()->u64(), 204u);
}

// A send whose task cannot start is answered at once and frees the request's place.
TEST(HttpFacility, ASendWhoseTaskCannotStartIsRefusedAndFreed) {
    FacilityHarness h;
    h.run_kernel_at("http://127.0.0.1:1");
    FacilityReply rid = h.call("plugin:http|fetch", fetch_args("http://127.0.0.1:1/health"));
    ASSERT_TRUE(rid.ok()) << rid.error();
    h.app.tasks().set_thread_starter([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    EXPECT_EQ(h.call("plugin:http|fetch_send", rid_args(rid.answer->json)).error(), "Command plugin:http|fetch_send failed unexpectedly.");
    EXPECT_EQ(h.call("plugin:http|fetch_cancel", rid_args(rid.answer->json)).error(), "resource id " + rid.answer->json + " is invalid");
}

// A page that is not to be trusted asks for everything it can think of.
TEST(HttpFacility, OnlyTheMainWindowReachesOnlyTheCurrentKernelOnThePagesRoutes) {
    OneShotServer kernel("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "[]");
    OneShotServer other("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "[]");
    FacilityHarness h;
    const auto refused = [](const std::string& url) { return "url not allowed on the configured scope: " + url; };
    EXPECT_EQ(h.call("plugin:http|fetch", fetch_args(kernel.url("/v1/history"))).error(), refused(kernel.url("/v1/history")));

    h.run_kernel_at(kernel.origin());
    for (const char* window : {"live-overlay", "dictation-overlay"}) {
        for (const char* command : {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}) {
            const std::string name = std::string("plugin:http|") + command;
            EXPECT_EQ(h.call(name, fetch_args(kernel.url("/v1/history")), window).error(), "Command " + name + " not allowed by ACL");
        }
    }
    const std::string port = kernel.origin().substr(kernel.origin().rfind(':'));
    for (const std::string& url :
         {other.url("/v1/history"), "http://localhost" + port + "/v1/history", "http://user@127.0.0.1" + port + "/v1/history",
          kernel.url("/v1/pairing/requests"), kernel.url("/v1/runtime/runs"), kernel.url("/v1/voice-id/samples"),
          kernel.url("/v1/audio/transcriptions"), kernel.url("/v1/audio/realtime"), kernel.url("/v1/models"),
          kernel.url("/v1/historyx"), kernel.url("/v1/history/../pairing/requests"), kernel.url("/v1/models/./x"),
          kernel.url("//v1/history"), kernel.url("/")}) {
        EXPECT_EQ(h.call("plugin:http|fetch", fetch_args(url)).error(), refused(url));
    }
    for (const char* path : {"/health", "/v1/devices", "/v1/config", "/v1/capabilities", "/v1/history?limit=5",
                             "/v1/history/a%2Fb/speaker-assignments", "/v1/models/local", "/v1/models/pull/job-7/events",
                             "/v1/audio/transcriptions/t1/progress", "/v1/voice-id/persons", "/v1/voice-id/samples/s1"}) {
        EXPECT_TRUE(h.call("plugin:http|fetch", fetch_args(kernel.url(path))).ok()) << path;
    }

    // The shell names the kernel and the application's pages, whatever the page wrote.
    FacilityReply rid = h.call("plugin:http|fetch", fetch_args(kernel.url("/v1/history"),
                                                              R"("headers":[["host","evil.example"],["Origin","http://evil.example"],["X-Keep","1"]])"));
    ASSERT_TRUE(rid.ok()) << rid.error();
    ASSERT_TRUE(h.call("plugin:http|fetch_send", rid_args(rid.answer->json)).ok());
    const std::string request = kernel.request();
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1" + port + "\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nOrigin: vestral-app://localhost\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nX-Keep: 1\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("evil"), std::string::npos) << request;
}

// The kernel installs whatever path a local import names: the page may name only a pack file or
// folder the user picked (or dropped), not one of its own choosing.
TEST(HttpFacility, ALocalImportNamesOnlyAPathTheUserPicked) {
    OneShotServer kernel("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "{}");
    FacilityHarness h;
    h.run_kernel_at(kernel.origin());
    TempDir dir;
    const auto root = std::filesystem::canonical(dir.path());
    for (const char* folder : {"picked", "unpicked", "deep/inner"}) std::filesystem::create_directories(root / folder);
    for (const char* file : {"picked.vstr", "other.vstr", "deep/secret.vstr"}) write_bytes(root / file, "VSTR");
    // The system reads away/.. as deep, where the scope reads it as picked.
    std::filesystem::create_directory_symlink(root / "deep" / "inner", root / "picked" / "away");
    const auto import = [&](const std::string& body) {
        std::string bytes;
        for (unsigned char c : body) bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
        return h.call("plugin:http|fetch", fetch_args(kernel.url(std::string(platform::kLocalImportRoute)),
                                                      R"("method":"POST","data":[)" + bytes + "]"));
    };
    const auto named = [](const std::filesystem::path& p) { return json::write(json::Value(json::Value::Object{{"path", json::Value(p.string())}})); };

    h.dialogs->answer({(root / "picked.vstr").string()});
    ASSERT_TRUE(h.call("plugin:dialog|open", R"({"options":{"filters":[{"name":"VSTR","extensions":["vstr"]}]}})").ok());
    h.dialogs->answer({(root / "picked").string()});
    ASSERT_TRUE(h.call("plugin:dialog|open", R"({"options":{"directory":true}})").ok());
    for (const auto& p : {root / "picked.vstr", root / "picked"}) {
        FacilityReply reply = import(named(p));
        EXPECT_TRUE(reply.ok()) << p << ": " << reply.error();
    }
    for (const auto& p : {root / "other.vstr", root / "unpicked", std::filesystem::path("/etc/passwd"), root / "picked" / ".." / "other.vstr",
                          root / "picked" / "away" / ".." / "secret.vstr"}) {
        EXPECT_EQ(import(named(p)).error(), "forbidden path: " + p.string());
    }
    EXPECT_EQ(import(R"({"model_id":"x"})").error(), "forbidden path: ");
    EXPECT_EQ(import(R"({"path":")" + (root / "picked.vstr").string() + R"(","path":"/etc/passwd"})").error(), "forbidden path: ");
    EXPECT_EQ(h.call("plugin:http|fetch", fetch_args(kernel.url(std::string(platform::kLocalImportRoute)), R"("method":"POST")")).error(),
              "forbidden path: ");
}

// A length of the page's own would end the request early and hand the rest of its body to the
// kernel as a second request, on a route the page may not use: the shell frames the message.
TEST(HttpFacility, ThePageSetsNoHeaderThatFramesTheMessageOrTheConnection) {
    OneShotServer kernel("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "{}");
    FacilityHarness h;
    h.run_kernel_at(kernel.origin());
    const std::string smuggled = "DELETE /v1/runtime/runs HTTP/1.1\r\n\r\n";
    std::string data;
    for (unsigned char c : smuggled) data += (data.empty() ? "" : ",") + std::to_string(c);
    FacilityReply rid = h.call("plugin:http|fetch",
                               fetch_args(kernel.url("/v1/config"), R"("method":"PUT","data":[)" + data + R"(],"headers":[)"
                                          R"(["Content-Length","0"],["transfer-encoding","chunked"],["Connection","close"],)"
                                          R"(["Keep-Alive","timeout=600"],["TE","trailers"],["Upgrade","websocket"],)"
                                          R"(["Proxy-Authorization","Basic eA=="],["Sec-Fetch-Site","none"],["X-Keep","1"]])"));
    ASSERT_TRUE(rid.ok()) << rid.error();
    ASSERT_TRUE(h.call("plugin:http|fetch_send", rid_args(rid.answer->json)).ok());
    const std::string request = kernel.request();
    EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n"), std::string::npos) << request;
    for (const char* dropped : {"Content-Length: 0", "transfer-encoding", "Connection: close", "Keep-Alive", "TE:", "Upgrade",
                                "Proxy-Authorization", "Sec-Fetch-Site"}) {
        EXPECT_EQ(request.find(dropped), std::string::npos) << dropped << " in " << request;
    }
    EXPECT_NE(request.find("\r\nX-Keep: 1\r\n"), std::string::npos) << request;
}

TEST(HttpFacility, AnUnreachablePortFailsTheSend) {
    FacilityHarness h;
    h.run_kernel_at("http://127.0.0.1:1");
    FacilityReply rid = h.call("plugin:http|fetch", fetch_args("http://127.0.0.1:1/health", R"("connectTimeout":2000)"));
    FacilityReply head = h.call("plugin:http|fetch_send", rid_args(rid.answer->json));
    EXPECT_TRUE(head.error().starts_with("error sending request for url (http://127.0.0.1:1/health): ")) << head.error();
}

}  // namespace
}  // namespace vestral::testing
