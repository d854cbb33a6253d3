// Pulls through the kernel: a signed test catalog names a pack of the tiny Whisper fixture, which a
// loopback HTTPS server (standing in for the model host) serves; the kernel plans, downloads,
// verifies and installs it, and the installed pack transcribes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalog/catalog_trust.h"
#include "catalog_signing.h"
#include "common/lock_file.h"
#include "common/sha256.h"
#include "common/text.h"
#include "curl_exchange.h"
#include "json/reader.h"
#include "kernel_process.h"
#include "local_https_server.h"
#include "loopback_listener.h"
#include "model_store/selection_lock.h"
#include "test_pki.h"
#include "test_support.h"
#include "tiny_whisper.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;
using namespace vestral::kernel::testing;
using vestral::testing::CannedResponse;
using vestral::testing::LocalHttpsServer;
using vestral::testing::ScopedEnv;
using vestral::testing::TempDir;

const std::string kRevision(40, 'a');
constexpr std::string_view kIdentity = "https://catalog.test/v1/catalog.json";

// One model of a catalog; `mirrors` is the quant's JSON array of further download locations.
std::string model_entry(const std::string& id, const std::string& sha256, uint64_t size, const std::string& license_class,
                        const std::string& mirrors = "[]") {
    return fmt::format(
        R"({{"id":"{id}",)"
        R"("public":true,"display_name":"Tiny Whisper","family":"whisper","size":"tiny","languages":["en"],)"
        R"("license":"MIT","license_url":"https://example.org/license","license_class":"{license}",)"
        R"("hf_repo":"Vestral/{id}","hf_revision":"{rev}","min_cli_version":"0.1.0","recommended_quant":"q8_0",)"
        R"("pull_recommended":"{id}:q8","quants":[{{"quant":"q8_0","suffix":"q8","pull":"{id}:q8",)"
        R"("filename":"{id}-q8.vstr","url":"https://huggingface.co/Vestral/{id}/resolve/{rev}/{id}-q8.vstr",)"
        R"("mirrors":{mirrors},"sha256":"{sha}","size_bytes":{size}}}]}})",
        fmt::arg("id", id), fmt::arg("license", license_class), fmt::arg("rev", kRevision), fmt::arg("sha", sha256),
        fmt::arg("size", size), fmt::arg("mirrors", mirrors));
}

std::string catalog_of(const std::vector<std::string>& models) {
    return fmt::format(R"({{"schema_version":1,"generated_at":"2026-12-01","catalog_url":"{}","models":[{}]}})"
                       "\n",
                       kIdentity, fmt::join(models, ","));
}

std::string catalog_document(const std::string& id, const std::string& sha256, uint64_t size,
                             const std::string& license_class, const std::string& mirrors = "[]") {
    return catalog_of({model_entry(id, sha256, size, license_class, mirrors)});
}

std::string sha256_of(const std::string& bytes) {
    return hex_lower(sha256(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())));
}

// A plain-HTTP peer that hands the pack to whoever asks: a pull that reached it would complete.
class PlainPackServer {
public:
    explicit PlainPackServer(const std::string& pack)
        : thread_([this, answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                              pack.size(), pack)] {
              for (UniqueFd peer = listener_.accept(); peer.valid(); peer = listener_.accept()) {
                  std::string head;
                  char c = 0;
                  while (head.find("\r\n\r\n") == std::string::npos && ::read(peer.get(), &c, 1) == 1) head += c;
                  (void)!::write(peer.get(), answer.data(), answer.size());
              }
          }) {}
    ~PlainPackServer() {
        listener_.stop_accepting();
        thread_.join();
    }
    std::string origin() const { return "http://" + listener_.address(); }

private:
    vestral::testing::LoopbackListener listener_{4};
    std::thread thread_;
};

class PullThroughKernel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = new Shared();
        shared_->pki = vestral::testing::make_test_pki(shared_->dir.path(), {"huggingface.co", "hf-mirror.com"});
        auto fixture = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_SOURCE_DIR);
        ASSERT_TRUE(fixture.has_value());
        shared_->fixture = *fixture;
        // The pack a catalog would publish: the fixture imported by the kernel itself.
        TempDir scratch;
        ImportedModel imported = import_as_default(*fixture, scratch.path());
        shared_->model = imported.model;
        shared_->pack = vestral::testing::read_bytes(imported.pack);
    }
    static void TearDownTestSuite() { delete shared_; }

    void SetUp() override {
        server_ = std::make_unique<LocalHttpsServer>(shared_->pki.server_cert, shared_->pki.server_key);
        const std::string origin = server_->origin();
        connect_to_.emplace("VESTRAL_TEST_PULL_CONNECT_TO",
                            "huggingface.co:443:127.0.0.1:" + origin.substr(origin.rfind(':') + 1));
        publish(shared_->pack, "permissive");
    }
    void TearDown() override { stop(kernel_.child); }

    std::string pack_path(const std::string& model = shared_->model) const {
        return fmt::format("/Vestral/{0}/resolve/{1}/{0}-q8.vstr", model, kRevision);
    }
    std::string pull() const { return shared_->model + ":q8"; }

    // Signs a catalog naming `pack` and points the kernel's catalog variables at it.
    void publish(const std::string& pack, const std::string& license_class, const std::string& mirrors = "[]") {
        publish_document(catalog_document(shared_->model, sha256_of(pack), pack.size(), license_class, mirrors));
    }
    void publish_document(const std::string& catalog) {
        fs::create_directories(home_ / "published");
        vestral::testing::write_bytes(home_ / "published" / "catalog.json", catalog);
        vestral::testing::write_bytes(home_ / "published" / "catalog.signature.json",
                                      key_.manifest_text(catalog, kIdentity, 1, catalog::kProductionCatalogKeyId));
    }

    void start_kernel() { kernel_ = serve_test_kernel({"--no-model"}, home_.path().string(), (home_ / "kernel.log").string()); }

    Http start_pull(const std::string& body = R"({"accept_license":false})") {
        return post_json(kernel_.port, "/v1/models/" + pull() + "/pull", body);
    }

    // Polls the job to a final state; every snapshot seen is kept.
    json::Value follow(const std::string& job) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            Http h = curl(kernel_.port, {}, "/v1/models/pull/" + job);
            EXPECT_EQ(h.status, 200u) << h.body;
            json::Value s = h.json();
            seen_.push_back(s);
            const std::string state = text_at(s, "state");
            if (state != "downloading" && state != "verifying") return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "pull " << job << " did not end";
        return json::Value();
    }

    // A pull on a fresh kernel whose server sends the pack's first half under ETag "v1", then
    // answers busy: its job and its failed snapshot.
    std::pair<std::string, json::Value> pull_failing_after_half() {
        const std::string& pack = shared_->pack;
        server_->route(pack_path(), {{.status = 200, .body = pack.substr(0, pack.size() / 2), .extra_headers = "ETag: \"v1\"\r\n",
                                      .announced_length = pack.size()},
                                     {.status = 503, .body = "busy"}});
        start_kernel();
        Http started = start_pull();
        EXPECT_EQ(started.status, 200u) << started.body;
        std::string job = text_at(started.json(), "job_id");
        json::Value failed = follow(job);
        return {std::move(job), std::move(failed)};
    }

    // One pull on a fresh kernel into an empty store, which must complete: the request heads it sent.
    std::vector<std::string> heads_of_a_completed_pull() {
        fs::remove_all(home_ / "models");
        const size_t before = server_->request_heads().size();
        start_kernel();
        Http started = start_pull();
        EXPECT_EQ(started.status, 200u) << started.body;
        if (started.status != 200u) return {};
        json::Value last = follow(text_at(started.json(), "job_id"));
        stop(kernel_.child);
        EXPECT_EQ(text_at(last, "state"), "completed") << text_at(last, "error");
        const auto heads = server_->request_heads();
        return {heads.begin() + static_cast<std::ptrdiff_t>(before), heads.end()};
    }

    // A pull on a fresh kernel, downloaded and waiting for its commit behind the store's selection
    // lock, which `lock` holds until the test lets it go: its job, or nothing when it did not get there.
    std::string pull_held_before_its_commit(std::optional<model_store::DefaultSelectionLock>& lock) {
        start_kernel();
        lock.emplace(model_store::lock_default_selection(home_.path()).value());
        Http started = start_pull();
        EXPECT_EQ(started.status, 200u) << started.body;
        if (started.status != 200u) return {};
        const std::string job = text_at(started.json(), "job_id");
        const std::string state = state_past_download(job);
        EXPECT_EQ(state, "verifying");
        return state == "verifying" ? job : std::string();
    }

    // The job's state once its download ended.
    std::string state_past_download(const std::string& job) {
        std::string state = "downloading";
        for (int i = 0; i < 3000 && state == "downloading"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            state = text_at(curl(kernel_.port, {}, "/v1/models/pull/" + job).json(), "state");
        }
        return state;
    }

    // The pack in pieces slow enough (over a minute) for a test to act while it downloads.
    CannedResponse slow_pack() const {
        return {.status = 200, .body = shared_->pack, .extra_headers = "ETag: \"v1\"\r\n", .piece_size = 16384,
                .piece_delay = std::chrono::milliseconds(20)};
    }

    // Where a pull stages the bytes of the pack with digest `sha256`, and their copy's tag.
    fs::path staged_path(const std::string& sha256) const { return home_ / "models" / fmt::format(".pull-{}.partial", sha256); }
    static fs::path etag_path(const fs::path& staged) { return fs::path(staged).concat(".etag"); }

    // The files of the models folder holding a pack's bytes outside the store: a pack under its
    // own name, or bytes staged for a pull.
    std::vector<std::string> loose_pack_files() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(home_ / "models")) {
            const fs::path ext = entry.path().extension();
            if (ext == ".vstr" || ext == ".partial") out.push_back(entry.path().filename().string());
        }
        return out;
    }
    void expect_no_staged_pack() const { EXPECT_EQ(loose_pack_files(), std::vector<std::string>()); }

    bool anything_installed() const { return fs::exists(home_ / "models" / "refs"); }

    void kill_kernel() {
        ::kill(kernel_.child.pid, SIGKILL);
        wait_exit(kernel_.child.pid);
        ::close(kernel_.child.out);
        kernel_.child.pid = -1;
    }

    // Whether the kernel ended on its own within a minute; it is gone either way.
    bool kernel_ended_by_itself() {
        bool ended = false;
        for (int i = 0; i < 6000 && !ended; ++i) {
            int status = 0;
            ended = ::waitpid(kernel_.child.pid, &status, WNOHANG) == kernel_.child.pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill_kernel();
            return false;
        }
        ::close(kernel_.child.out);
        kernel_.child.pid = -1;
        return true;
    }

    struct Shared {
        TempDir dir;
        vestral::testing::TestPki pki;
        fs::path fixture;
        std::string model;
        std::string pack;
    };
    static inline Shared* shared_ = nullptr;

    TempDir home_;
    vestral::testing::CatalogSigningKey key_;
    ScopedEnv key_env_{"VESTRAL_TEST_CATALOG_PUBLIC_KEY", key_.public_key_hex()};
    ScopedEnv ca_env_{"VESTRAL_TEST_PULL_CA", shared_->pki.ca_pem.string()};
    ScopedEnv file_env_{"VESTRAL_CATALOG_FILE", (home_ / "published" / "catalog.json").string()};
    ScopedEnv identity_env_{"VESTRAL_CATALOG_IDENTITY", std::string(kIdentity)};
    std::optional<ScopedEnv> connect_to_;
    std::unique_ptr<LocalHttpsServer> server_;
    ServingKernel kernel_;
    std::vector<json::Value> seen_;
};

TEST_F(PullThroughKernel, APulledPackIsInstalledAndTranscribes) {
    // Served in pieces with a drop halfway: the kernel resumes with a range.
    const std::string& pack = shared_->pack;
    const size_t half = pack.size() / 2;
    CannedResponse first{.status = 200, .body = pack.substr(0, half), .extra_headers = "ETag: \"v1\"\r\n",
                         .piece_size = 65536, .piece_delay = std::chrono::milliseconds(2), .announced_length = pack.size()};
    CannedResponse rest{.status = 206, .body = pack.substr(half),
                        .extra_headers = fmt::format("ETag: \"v1\"\r\nContent-Range: bytes {}-{}/{}\r\n", half,
                                                     pack.size() - 1, pack.size()),
                        .piece_size = 65536, .piece_delay = std::chrono::milliseconds(2)};
    server_->route(pack_path(), {first, rest});
    start_kernel();
    Http started = start_pull();
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string job = text_at(started.json(), "job_id");
    // The event stream: one snapshot per block, bytes only growing, ending at the final state.
    Http events = curl(kernel_.port, {}, "/v1/models/pull/" + job + "/events");
    ASSERT_EQ(events.status, 200u);
    EXPECT_EQ(events.header("Content-Type"), "text/event-stream");
    std::vector<json::Value> streamed;
    for (size_t at = 0; (at = events.body.find("data: ", at)) != std::string::npos;) {
        const size_t end = events.body.find("\n\n", at);
        ASSERT_NE(end, std::string::npos) << events.body.substr(at);
        auto parsed = json::parse(events.body.substr(at + 6, end - at - 6));
        ASSERT_TRUE(parsed.has_value());
        streamed.push_back(*parsed);
        at = end;
    }
    ASSERT_GE(streamed.size(), 2u) << events.body;
    uint64_t before = 0;
    for (const auto& s : streamed) {
        const auto done = static_cast<uint64_t>(s.find("bytes_done")->as_number()->to_f64());
        EXPECT_GE(done, before);
        before = done;
    }
    EXPECT_EQ(before, pack.size());
    EXPECT_EQ(text_at(streamed.back(), "state"), "completed");
    json::Value last = follow(job);
    ASSERT_EQ(text_at(last, "state"), "completed") << text_at(last, "error");
    ASSERT_NE(last.find("installed"), nullptr);
    EXPECT_EQ(text_at(*last.find("installed"), "pull"), pull());

    Http local = curl(kernel_.port, {}, "/v1/models/local");
    EXPECT_NE(local.body.find("\"pull\":\"" + pull() + "\""), std::string::npos) << local.body;
    Http chosen = post_json(kernel_.port, "/v1/models/default", R"({"pull":")" + pull() + R"("})");
    ASSERT_EQ(chosen.status, 200u) << chosen.body;
    const std::string installed_path = text_at(*chosen.json().find("pack"), "path");
    stop(kernel_.child);

    kernel_ = serve_kernel({"--model-pack", installed_path}, home_.path().string());
    Http text = curl(kernel_.port,
                     {"-F", "file=@" + (shared_->fixture / "samples" / "s1_digits.wav").string(), "-F",
                      "model=" + shared_->model, "-F", "response_format=text"},
                     "/v1/audio/transcriptions");
    ASSERT_EQ(text.status, 200u) << text.body;
    EXPECT_EQ(trim_ascii(text.body), "6 6 8 4 8 3");  // the fixture's own transcript of s1
}

// A client of the event stream that sends more once it has begun (its next request, which the
// stream never reads) still reads every event, and the stream ends in an orderly close: the kernel
// drains those bytes before it closes, where a close with them unread would reset the connection
// and drop the events the client's small receive buffer left in the kernel's send buffer.
TEST_F(PullThroughKernel, AStreamsClientThatSendsOnReadsEveryEvent) {
    const std::string& pack = shared_->pack;
    server_->route(pack_path(), {{.status = 200, .body = pack, .piece_size = 65536, .piece_delay = std::chrono::milliseconds(12)}});
    start_kernel();
    Http started = start_pull();
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string job = text_at(started.json(), "job_id");
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client.valid());
    const int smallest = 1;
    ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
    sockaddr_in kernel{.sin_family = AF_INET, .sin_port = htons(kernel_.port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel), 0);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(kernel_.port) + "\r\n\r\n";
    const auto send_all = [&](const std::string& text) {
        return ::send(client.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    ASSERT_TRUE(send_all("GET /v1/models/pull/" + job + "/events HTTP/1.1\r\n" + host));
    // Once the stream has begun, past the kernel's read of the request's head.
    std::string raw;
    char chunk[4096];
    const ssize_t begun = ::recv(client.get(), chunk, sizeof chunk, 0);
    ASSERT_GT(begun, 0);
    raw.append(chunk, static_cast<std::size_t>(begun));
    ASSERT_TRUE(send_all("GET /health HTTP/1.1\r\n" + host));
    // The stream ends at its next look at the job, its last events still unread by the client.
    ASSERT_EQ(text_at(follow(job), "state"), "completed");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int ended_by = 0;  // the error that ended the reads, none for an orderly close
    pollfd readable{client.get(), POLLIN, 0};
    for (ssize_t n = 1; n > 0 && ::poll(&readable, 1, 10'000) == 1;) {
        n = ::recv(client.get(), chunk, sizeof chunk, 0);
        if (n > 0) raw.append(chunk, static_cast<std::size_t>(n));
        if (n < 0) ended_by = errno;
    }
    EXPECT_EQ(ended_by, 0) << std::strerror(ended_by);
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 200 ")) << raw.substr(0, 100);
    ASSERT_TRUE(raw.ends_with("\n\n")) << raw.size() << " bytes read";
    const std::size_t last = raw.rfind("data: ");
    ASSERT_NE(last, std::string::npos) << raw;
    auto final_event = json::parse(raw.substr(last + 6, raw.size() - last - 8));
    ASSERT_TRUE(final_event.has_value()) << raw.substr(last);
    EXPECT_EQ(text_at(*final_event, "state"), "completed");
}

// The pack's mirror is tried after its primary location fails, and alone when the user pins the
// mirror's source; the Host of each request names the location asked.
TEST_F(PullThroughKernel, APullTriesTheLocationsTheDownloadSourceOrders) {
    publish(shared_->pack, "permissive",
            fmt::format(R"([{{"source":"hf-mirror","url":"https://hf-mirror.com{}"}}])", pack_path()));
    const std::string origin = server_->origin();
    connect_to_.emplace("VESTRAL_TEST_PULL_CONNECT_TO", "::127.0.0.1:" + origin.substr(origin.rfind(':') + 1));
    const CannedResponse whole{.status = 200, .body = shared_->pack, .extra_headers = "ETag: \"v1\"\r\n"};
    struct Case {
        std::string name;
        std::string config;
        std::vector<CannedResponse> answers;
        std::vector<std::string> hosts;
    };
    for (const Case& c : {Case{"auto: the mirror after a missing primary", "{}", {{.status = 404, .body = "no"}, whole},
                               {"huggingface.co", "hf-mirror.com"}},
                          Case{"pinned to the mirror", R"({"download_source":{"mode":"pinned","source":"hf-mirror"}})", {whole},
                               {"hf-mirror.com"}}}) {
        SCOPED_TRACE(c.name);
        vestral::testing::write_bytes(home_ / "config.json", c.config);
        server_->route(pack_path(), c.answers);
        const auto heads = heads_of_a_completed_pull();
        ASSERT_EQ(heads.size(), c.hosts.size());
        for (size_t i = 0; i < c.hosts.size(); ++i) EXPECT_NE(heads[i].find("Host: " + c.hosts[i]), std::string::npos) << heads[i];
    }
}

// The user's model-hosting token (for gated models) goes to the model host alone: neither a
// mirror nor a host it redirects to is given it.
TEST_F(PullThroughKernel, TheHostingTokenGoesToTheModelHostOnly) {
    publish(shared_->pack, "permissive",
            fmt::format(R"([{{"source":"hf-mirror","url":"https://hf-mirror.com{}"}}])", pack_path()));
    const std::string origin = server_->origin();
    connect_to_.emplace("VESTRAL_TEST_PULL_CONNECT_TO", "::127.0.0.1:" + origin.substr(origin.rfind(':') + 1));
    ScopedEnv token("VESTRAL_HF_TOKEN", "hf_testToken");
    const CannedResponse whole{.status = 200, .body = shared_->pack, .extra_headers = "ETag: \"v1\"\r\n"};
    struct Case {
        std::string name;
        std::vector<CannedResponse> answers;
        std::vector<std::pair<std::string, bool>> hosts_and_token;  // per request
    };
    const std::string moved = "https://hf-mirror.com/moved.vstr";
    for (const Case& c : {Case{"the host answers", {whole}, {{"huggingface.co", true}}},
                          Case{"the mirror after a missing primary", {{.status = 404, .body = "no"}, whole},
                               {{"huggingface.co", true}, {"hf-mirror.com", false}}},
                          Case{"a redirect elsewhere", {{.status = 302, .extra_headers = "Location: " + moved + "\r\n"}},
                               {{"huggingface.co", true}, {"hf-mirror.com", false}}}}) {
        SCOPED_TRACE(c.name);
        server_->route(pack_path(), c.answers);
        server_->route("/moved.vstr", {whole});
        const auto heads = heads_of_a_completed_pull();
        ASSERT_EQ(heads.size(), c.hosts_and_token.size());
        for (size_t i = 0; i < c.hosts_and_token.size(); ++i) {
            const auto& [host, token_sent] = c.hosts_and_token[i];
            const std::string& head = heads[i];
            EXPECT_NE(head.find("Host: " + host), std::string::npos) << head;
            EXPECT_EQ(head.find("Authorization: Bearer hf_testToken") != std::string::npos, token_sent) << head;
        }
    }
}

// A location that names the model host only to a browser's reading (a backslash ends the host
// there) would be fetched from the host libcurl reads in it: the catalog naming it is refused,
// and no host is asked for the pack, let alone given the token.
TEST_F(PullThroughKernel, ALocationLibcurlReadsElsewhereIsNeverFetched) {
    publish(shared_->pack, "permissive", R"([{"source":"hf-mirror","url":"https://huggingface.co\\@hf-mirror.com/other.vstr"}])");
    const std::string origin = server_->origin();
    connect_to_.emplace("VESTRAL_TEST_PULL_CONNECT_TO", "::127.0.0.1:" + origin.substr(origin.rfind(':') + 1));
    ScopedEnv token("VESTRAL_HF_TOKEN", "hf_testToken");
    const size_t before = server_->request_heads().size();
    start_kernel();
    const Http started = start_pull();
    EXPECT_EQ(started.status, 503u) << started.body;
    EXPECT_NE(started.body.find("mirror URL host is not allowed"), std::string::npos) << started.body;
    const auto heads = server_->request_heads();
    for (auto head = heads.begin() + static_cast<std::ptrdiff_t>(before); head != heads.end(); ++head) {
        EXPECT_EQ(head->find(".vstr"), std::string::npos) << *head;
        EXPECT_EQ(head->find("hf_testToken"), std::string::npos) << *head;
    }
}

// A token inherited with a line break would end the header line it is sent in: the pull is refused
// before any request, naming the variable and never the token.
TEST_F(PullThroughKernel, AnInheritedHostingTokenWithALineBreakIsRefused) {
    const std::string bad = "hf_testToken\r\nX-Injected: yes";
    ScopedEnv token("VESTRAL_HF_TOKEN", bad);
    server_->route(pack_path(), {{.status = 200, .body = shared_->pack, .extra_headers = "ETag: \"v1\"\r\n"}});
    start_kernel();
    Http started = start_pull();
    ASSERT_EQ(started.status, 200u) << started.body;
    const json::Value last = follow(text_at(started.json(), "job_id"));
    stop(kernel_.child);
    EXPECT_EQ(text_at(last, "state"), "failed");
    const std::string error = text_at(last, "error");
    EXPECT_NE(error.find("VESTRAL_HF_TOKEN"), std::string::npos) << error;
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(anything_installed());
    for (const std::string& said : {error, vestral::testing::read_bytes(home_ / "kernel.log")}) {
        EXPECT_EQ(said.find("hf_testToken"), std::string::npos) << said;
        EXPECT_EQ(said.find("X-Injected"), std::string::npos) << said;
    }
}

TEST_F(PullThroughKernel, AFailedPullLeavesTheStoreUnchanged) {
    // Where a redirect must not lead: the pack's own bytes over plain HTTP, or in a local file.
    const PlainPackServer plain(shared_->pack);
    const fs::path copy = home_ / "copy.vstr";
    vestral::testing::write_bytes(copy, shared_->pack);
    const auto redirect = [](const std::string& to) {
        return CannedResponse{.status = 302, .extra_headers = "Location: " + to + "\r\n"};
    };
    std::string damaged = shared_->pack;
    damaged[damaged.size() / 2] ^= 0x5a;
    struct Case {
        std::string name;
        CannedResponse answer;
        std::string error_part;
        std::uint64_t bytes_read;  // what the snapshot counts once the pull failed
    };
    const std::vector<Case> cases = {
        {"other bytes", {.status = 200, .body = damaged}, "Downloaded pack sha256 mismatch", damaged.size()},
        {"missing", {.status = 404, .body = "no"}, "returned status 404; expected 200 or 206", 0},
        {"short", {.status = 200, .body = shared_->pack.substr(0, 1000)}, "Downloaded pack size mismatch", 1000},
        {"a part for the whole", {.status = 206, .body = shared_->pack}, "answered a request for the whole file with a part of it", 0},
        {"redirected to plain http", redirect(plain.origin() + pack_path()), "returned status 302", 0},
        {"redirected to a file", redirect("file://" + copy.string()), "returned status 302", 0},
    };
    start_kernel();
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        server_->route(pack_path(), {t.answer});
        Http started = start_pull();
        ASSERT_EQ(started.status, 200u) << started.body;
        json::Value last = follow(text_at(started.json(), "job_id"));
        EXPECT_EQ(text_at(last, "state"), "failed");
        EXPECT_NE(text_at(last, "error").find(t.error_part), std::string::npos) << text_at(last, "error");
        EXPECT_EQ(last.find("bytes_done")->as_number()->u64(), t.bytes_read);
        EXPECT_FALSE(anything_installed());
        expect_no_staged_pack();
    }
}

// A disk that fills midway (here a file size limit the kernel inherits) fails the pull with the
// write's error and takes the staged bytes with it: nothing half-written stays in the models folder.
TEST_F(PullThroughKernel, ADiskFilledMidPullRemovesTheStagedBytes) {
    const std::string& pack = shared_->pack;
    server_->route(pack_path(), {{.status = 200, .body = pack, .extra_headers = "ETag: \"v1\"\r\n"}});
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit half = before;
    half.rlim_cur = pack.size() / 2;
    // Ignored, the signal of a write past the limit leaves the write failing with EFBIG.
    const auto disposition = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &half), 0);
    start_kernel();
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, disposition);

    Http started = start_pull();
    ASSERT_EQ(started.status, 200u) << started.body;
    json::Value last = follow(text_at(started.json(), "job_id"));
    EXPECT_EQ(text_at(last, "state"), "failed");
    const std::string staged = staged_path(sha256_of(pack)).string();
    EXPECT_NE(text_at(last, "error").find(fmt::format("Could not read or write model pack file '{}'", staged)), std::string::npos)
        << text_at(last, "error");
    EXPECT_FALSE(anything_installed());
    expect_no_staged_pack();
    EXPECT_FALSE(fs::exists(etag_path(staged)));
}

// A server that answers a continuation with an error status (busy, rate limited) fails the pull
// but keeps the bytes read so far: resuming it asks only for the rest.
TEST_F(PullThroughKernel, AnErrorStatusMidPullKeepsTheBytesForTheResume) {
    const std::string& pack = shared_->pack;
    const size_t half = pack.size() / 2;
    const auto [job, failed] = pull_failing_after_half();
    ASSERT_EQ(text_at(failed, "state"), "failed");
    EXPECT_NE(text_at(failed, "error").find("returned status 503"), std::string::npos) << text_at(failed, "error");
    EXPECT_EQ(failed.find("bytes_done")->as_number()->u64(), half);

    server_->route(pack_path(), {{.status = 206, .body = pack.substr(half),
                                  .extra_headers = fmt::format("ETag: \"v1\"\r\nContent-Range: bytes {}-{}/{}\r\n", half,
                                                               pack.size() - 1, pack.size())}});
    const size_t before = server_->request_heads().size();
    ASSERT_EQ(curl(kernel_.port, {"-X", "POST"}, "/v1/models/pull/" + job + "/resume").status, 200u);
    json::Value last = follow(job);
    ASSERT_EQ(text_at(last, "state"), "completed") << text_at(last, "error");
    ASSERT_EQ(server_->request_heads().size(), before + 1);
    EXPECT_NE(server_->request_heads().back().find(fmt::format("Range: bytes={}-", half)), std::string::npos)
        << server_->request_heads().back();
    EXPECT_EQ(vestral::testing::read_bytes(text_at(*last.find("installed"), "path")), pack);
}

// A resumed pull whose server copy changed starts over from zero: its speed counts the bytes this
// run fetched over this run's time, not how far the download is past the bytes it kept.
TEST_F(PullThroughKernel, AResumeThatStartsOverShowsTheSpeedOfTheBytesItFetched) {
    const std::string& pack = shared_->pack;
    const size_t half = pack.size() / 2;
    constexpr size_t kFetched = 65536;
    ASSERT_GT(half, kFetched);
    const auto [job, failed] = pull_failing_after_half();
    ASSERT_EQ(failed.find("bytes_done")->as_number()->u64(), half);

    // The continuation gets another copy, from its first byte, which stops coming after a while.
    server_->route(pack_path(), {{.status = 200, .body = pack.substr(0, kFetched), .extra_headers = "ETag: \"v2\"\r\n",
                                  .announced_length = pack.size(), .stall = true}});
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(curl(kernel_.port, {"-X", "POST"}, "/v1/models/pull/" + job + "/resume").status, 200u);
    json::Value s;
    for (int i = 0; i < 3000; ++i) {
        s = curl(kernel_.port, {}, "/v1/models/pull/" + job).json();
        if (s.find("bytes_done")->as_number()->u64() == kFetched) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    ASSERT_EQ(s.find("bytes_done")->as_number()->u64(), kFetched);
    EXPECT_EQ(text_at(s, "state"), "downloading");
    // The run began after `before` and was read before now: at least this many bytes a second.
    EXPECT_GE(s.find("speed_bps")->as_number()->to_f64(), static_cast<double>(kFetched) / seconds);
    EXPECT_NE(s.find("eta_s"), nullptr);
}

TEST_F(PullThroughKernel, CancelThenResumeAndJoinedPulls) {
    const CannedResponse slow = slow_pack();
    server_->route(pack_path(), {slow});
    start_kernel();
    Http started = start_pull();
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string job = text_at(started.json(), "job_id");
    // A second pull of the same pack while the first runs joins it.
    Http again = start_pull();
    EXPECT_EQ(text_at(again.json(), "job_id"), job);
    Http listed = curl(kernel_.port, {}, "/v1/models/pulls");
    EXPECT_NE(listed.body.find(job), std::string::npos) << listed.body;

    Http canceled = curl(kernel_.port, {"-X", "POST"}, "/v1/models/pull/" + job + "/cancel");
    ASSERT_EQ(canceled.status, 200u) << canceled.body;
    EXPECT_EQ(text_at(follow(job), "state"), "canceled");
    EXPECT_FALSE(anything_installed());
    // Pulling the canceled pack again takes up its job rather than starting a second one.
    server_->route(pack_path(), {slow});
    EXPECT_EQ(text_at(start_pull().json(), "job_id"), job);
    EXPECT_EQ(curl(kernel_.port, {"-X", "POST"}, "/v1/models/pull/" + job + "/cancel").status, 200u);
    EXPECT_EQ(text_at(follow(job), "state"), "canceled");

    server_->route(pack_path(), {{.status = 200, .body = shared_->pack, .extra_headers = "ETag: \"v1\"\r\n"}});
    Http resumed = curl(kernel_.port, {"-X", "POST"}, "/v1/models/pull/" + job + "/resume");
    ASSERT_EQ(resumed.status, 200u) << resumed.body;
    EXPECT_EQ(text_at(follow(job), "state"), "completed");
    // Pulling it again once installed: a new job that finds it there.
    Http repeated = start_pull();
    ASSERT_EQ(repeated.status, 200u) << repeated.body;
    EXPECT_NE(text_at(repeated.json(), "job_id"), job);
    EXPECT_EQ(text_at(follow(text_at(repeated.json(), "job_id")), "state"), "already_installed");
    EXPECT_EQ(curl(kernel_.port, {}, "/v1/models/pull/pull-unknown").status, 404u);
}

// Each pull of an installed pack is a job of its own; the pack's finished jobs give way to it, so
// pulling it again and again keeps one job (and no finished thread) for it.
TEST_F(PullThroughKernel, RepeatedPullsOfAnInstalledPackKeepOneJob) {
    server_->route(pack_path(), {{.status = 200, .body = shared_->pack, .extra_headers = "ETag: \"v1\"\r\n"}});
    start_kernel();
    std::string last_job;
    for (const std::string expected : {"completed", "already_installed", "already_installed"}) {
        Http started = start_pull();
        ASSERT_EQ(started.status, 200u) << started.body;
        EXPECT_NE(text_at(started.json(), "job_id"), last_job);
        last_job = text_at(started.json(), "job_id");
        EXPECT_EQ(text_at(follow(last_job), "state"), expected);
    }
    const json::Value listed = curl(kernel_.port, {}, "/v1/models/pulls").json();
    const auto* jobs = listed.find("jobs")->as_array();
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ(text_at(jobs->front(), "job_id"), last_job);
}

// The catalog may write a pack's digest in either case: the pull checks and stores it all the same.
TEST_F(PullThroughKernel, ACatalogDigestInUpperCaseIsThePacksOwn) {
    std::string digest = sha256_of(shared_->pack);
    std::ranges::transform(digest, digest.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    publish_document(catalog_document(shared_->model, digest, shared_->pack.size(), "permissive"));
    server_->route(pack_path(), {{.status = 200, .body = shared_->pack, .extra_headers = "ETag: \"v1\"\r\n"}});
    start_kernel();
    for (const std::string expected : {"completed", "already_installed"}) {
        Http started = start_pull();
        ASSERT_EQ(started.status, 200u) << started.body;
        json::Value last = follow(text_at(started.json(), "job_id"));
        ASSERT_EQ(text_at(last, "state"), expected) << text_at(last, "error");
        EXPECT_EQ(text_at(*last.find("installed"), "sha256"), sha256_of(shared_->pack));
    }
}

TEST_F(PullThroughKernel, RefusedBeforeAnyDownload) {
    start_kernel();
    Http unknown = post_json(kernel_.port, "/v1/models/whisper-huge/pull", "{}");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_NE(unknown.body.find("Model 'whisper-huge' was not found in the model catalog."), std::string::npos);
    Http no_quant = post_json(kernel_.port, "/v1/models/" + shared_->model + ":q4/pull", "{}");
    EXPECT_EQ(no_quant.status, 404u);
    EXPECT_NE(no_quant.body.find("does not provide quant 'q4_k'"), std::string::npos) << no_quant.body;

    publish(shared_->pack, "gated");
    Http gated = start_pull();
    EXPECT_EQ(gated.status, 403u) << gated.body;
    EXPECT_NE(gated.body.find("requires license acceptance"), std::string::npos) << gated.body;
    EXPECT_TRUE(server_->requests().empty());
}

// A catalog is trusted only as it was signed, for the URL it stands for: any other refuses the
// pull before a byte is fetched, and nothing is cached from it.
TEST_F(PullThroughKernel, ACatalogNotAsSignedRefusesThePull) {
    const fs::path catalog_file = home_ / "published" / "catalog.json";
    const fs::path manifest_file = home_ / "published" / "catalog.signature.json";
    const std::string catalog = vestral::testing::read_bytes(catalog_file);
    const std::string manifest = vestral::testing::read_bytes(manifest_file);
    const vestral::testing::CatalogSigningKey stranger;
    const auto signed_by = [&](const vestral::testing::CatalogSigningKey& key, std::string_view url) {
        return key.manifest_text(catalog, url, 1, catalog::kProductionCatalogKeyId);
    };
    struct Case {
        std::string name;
        std::string catalog;
        std::optional<std::string> manifest;  // none: missing
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"a byte added", catalog + " ", manifest, "Catalog sha256 mismatch"},
        {"no manifest", catalog, std::nullopt, "could not read signature manifest"},
        {"another key", catalog, signed_by(stranger, kIdentity),
         fmt::format("Catalog signature verification failed for key '{}'", catalog::kProductionCatalogKeyId)},
        {"another catalog URL", catalog, signed_by(key_, "https://catalog.test/v2/catalog.json"),
         "Catalog signature manifest URL mismatch"},
    };
    server_->route(pack_path(), {{.status = 200, .body = shared_->pack}});
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        vestral::testing::write_bytes(catalog_file, t.catalog);
        fs::remove(manifest_file);
        if (t.manifest) vestral::testing::write_bytes(manifest_file, *t.manifest);
        start_kernel();
        Http started = start_pull();
        stop(kernel_.child);
        EXPECT_EQ(started.status, 503u) << started.body;
        EXPECT_NE(started.body.find(t.error_part), std::string::npos) << started.body;
        EXPECT_TRUE(server_->requests().empty());
        EXPECT_FALSE(fs::exists(home_ / "catalog.json"));
        EXPECT_FALSE(anything_installed());
    }
}

// A local catalog below the machine's epoch floor is still used, marked degraded: it is cached,
// the floor stays, and that cached copy is refused where the cache alone would vouch for it.
TEST_F(PullThroughKernel, ACatalogBelowTheEpochFloorIsUsedLocallyButNotFromTheCache) {
    vestral::testing::write_bytes(home_ / "catalog.epoch", "5\n");
    server_->route(pack_path(), {{.status = 200, .body = shared_->pack}});
    start_kernel();
    Http started = start_pull();
    ASSERT_EQ(started.status, 200u) << started.body;
    json::Value last = follow(text_at(started.json(), "job_id"));
    stop(kernel_.child);
    EXPECT_EQ(text_at(last, "state"), "completed") << text_at(last, "error");
    EXPECT_EQ(vestral::testing::read_bytes(home_ / "catalog.epoch"), "5\n");
    EXPECT_EQ(vestral::testing::read_bytes(home_ / "catalog.json"), vestral::testing::read_bytes(home_ / "published" / "catalog.json"));
    auto marker = json::parse(vestral::testing::read_bytes(home_ / "catalog.degraded.json"));
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(text_at(*marker, "tier"), "local");

    ScopedEnv no_file("VESTRAL_CATALOG_FILE", std::nullopt);
    ScopedEnv no_identity("VESTRAL_CATALOG_IDENTITY", std::nullopt);
    ScopedEnv url("VESTRAL_CATALOG_URL", std::string(kIdentity));
    fs::remove_all(home_ / "models");
    start_kernel();
    Http refused = start_pull();
    EXPECT_EQ(refused.status, 503u) << refused.body;
    EXPECT_NE(refused.body.find("cached catalog rejected: Catalog epoch rollback rejected: received 1, highest seen 5"),
              std::string::npos)
        << refused.body;
    EXPECT_EQ(server_->requests().size(), 1u);
}

// A kernel killed while it pulls leaves the bytes it staged; the next kernel's pull of the same pack
// continues them with one range request of the same copy.
TEST_F(PullThroughKernel, APullInterruptedByAKernelRestartResumesFromItsStagedBytes) {
    const std::string& pack = shared_->pack;
    server_->route(pack_path(), {slow_pack()});
    start_kernel();
    ASSERT_EQ(start_pull().status, 200u);
    const fs::path staged = staged_path(sha256_of(pack));
    auto staged_size = [&] {
        std::error_code ec;
        const auto size = fs::file_size(staged, ec);
        return ec ? 0 : size;
    };
    for (int i = 0; i < 1000 && staged_size() < 65536; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill_kernel();
    const uint64_t kept = staged_size();
    ASSERT_GE(kept, 65536u);
    ASSERT_LT(kept, pack.size());
    const std::string rest_headers =
        fmt::format("ETag: \"v1\"\r\nContent-Range: bytes {}-{}/{}\r\n", kept, pack.size() - 1, pack.size());
    auto snapshot = [&](const std::string& job) { return curl(kernel_.port, {}, "/v1/models/pull/" + job).json(); };
    auto bytes_done = [](const json::Value& s) { return s.find("bytes_done")->as_number()->u64(); };

    // The next kernel counts the staged bytes at once, and gives no speed before a new one came.
    server_->route(pack_path(), {{.status = 206, .extra_headers = rest_headers, .announced_length = pack.size() - kept,
                                  .stall = true}});
    start_kernel();
    Http waiting = start_pull();
    ASSERT_EQ(waiting.status, 200u) << waiting.body;
    json::Value counted = snapshot(text_at(waiting.json(), "job_id"));
    for (int i = 0; i < 3000 && bytes_done(counted) != kept; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        counted = snapshot(text_at(waiting.json(), "job_id"));
    }
    ASSERT_EQ(bytes_done(counted), kept);
    EXPECT_EQ(text_at(counted, "state"), "downloading");
    EXPECT_EQ(counted.find("speed_bps")->as_number()->to_f64(), 0.0);
    EXPECT_EQ(counted.find("eta_s"), nullptr);
    kill_kernel();
    ASSERT_EQ(staged_size(), kept);

    // An error status then keeps them too.
    server_->route(pack_path(), {{.status = 503, .body = "busy"}});
    start_kernel();
    Http started = start_pull();
    ASSERT_EQ(started.status, 200u) << started.body;
    json::Value refused = follow(text_at(started.json(), "job_id"));
    EXPECT_EQ(text_at(refused, "state"), "failed");
    EXPECT_EQ(bytes_done(refused), kept);
    ASSERT_EQ(staged_size(), kept);

    server_->route(pack_path(), {{.status = 206, .body = pack.substr(kept), .extra_headers = rest_headers}});
    const size_t before = server_->request_heads().size();
    ASSERT_EQ(curl(kernel_.port, {"-X", "POST"}, "/v1/models/pull/" + text_at(started.json(), "job_id") + "/resume").status,
              200u);
    json::Value last = follow(text_at(started.json(), "job_id"));
    ASSERT_EQ(text_at(last, "state"), "completed") << text_at(last, "error");
    ASSERT_EQ(server_->request_heads().size(), before + 1);
    const std::string resumed = server_->request_heads().back();
    EXPECT_NE(resumed.find(fmt::format("Range: bytes={}-", kept)), std::string::npos) << resumed;
    EXPECT_NE(resumed.find("If-Range: \"v1\""), std::string::npos) << resumed;
    EXPECT_FALSE(fs::exists(staged));
}

TEST_F(PullThroughKernel, AKernelKilledMidPullLeavesNoPartialPackAndAnotherKernelsPullIsRefused) {
    const CannedResponse slow = slow_pack();
    server_->route(pack_path(), {slow});
    start_kernel();
    Http started = start_pull();
    ASSERT_EQ(started.status, 200u) << started.body;
    // A second kernel on the same store while the first writes the pack.
    ServingKernel other = serve_test_kernel({"--no-model"}, home_.path().string());
    Http second = post_json(other.port, "/v1/models/" + pull() + "/pull", "{}");
    ASSERT_EQ(second.status, 200u) << second.body;
    const json::Value refused = [&] {
        std::swap(kernel_, other);
        json::Value last = follow(text_at(second.json(), "job_id"));
        std::swap(kernel_, other);
        return last;
    }();
    EXPECT_EQ(text_at(refused, "state"), "failed");
    EXPECT_TRUE(text_at(refused, "error").starts_with("Another pull is already writing")) << text_at(refused, "error");
    stop(other.child);

    kill_kernel();
    start_kernel();
    EXPECT_EQ(curl(kernel_.port, {}, "/v1/models/pulls").json().find("jobs")->as_array()->size(), 0u);
    EXPECT_FALSE(anything_installed());
    // The dead kernel's staged bytes are all it left: kept for the next pull of the pack to continue.
    EXPECT_EQ(loose_pack_files(), std::vector<std::string>{staged_path(sha256_of(shared_->pack)).filename().string()});
}

// A pack downloaded whole but not yet in the store is still its pull's: another kernel's pull of
// it then is refused rather than rewriting the staged file under the commit.
TEST_F(PullThroughKernel, AnotherKernelsPullIsRefusedWhileThePackIsCommitted) {
    server_->route(pack_path(), {{.status = 200, .body = shared_->pack, .extra_headers = "ETag: \"v1\"\r\n"},
                                 {.status = 404, .body = "no"}});
    start_kernel();
    ServingKernel other = serve_test_kernel({"--no-model"}, home_.path().string());
    StoppedOnExit other_stopped{other.child};
    // The commit waits for the store lock the test holds, so the pull stays between its download
    // and its commit for as long as the test needs.
    std::optional<model_store::DefaultSelectionLock> store_lock(model_store::lock_default_selection(home_.path()).value());
    Http started = start_pull();
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string job = text_at(started.json(), "job_id");
    ASSERT_EQ(state_past_download(job), "verifying");

    Http second = post_json(other.port, "/v1/models/" + pull() + "/pull", "{}");
    ASSERT_EQ(second.status, 200u) << second.body;
    std::swap(kernel_, other);
    const json::Value refused = follow(text_at(second.json(), "job_id"));
    std::swap(kernel_, other);
    stop(other.child);
    EXPECT_EQ(text_at(refused, "state"), "failed");
    EXPECT_TRUE(text_at(refused, "error").starts_with("Another pull is already writing")) << text_at(refused, "error");

    store_lock.reset();
    json::Value last = follow(job);
    ASSERT_EQ(text_at(last, "state"), "completed") << text_at(last, "error");
    const json::Value* installed = last.find("installed");
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(vestral::testing::read_bytes(text_at(*installed, "path")), shared_->pack);
}

// A kernel killed (as the application stops it) after the pack was downloaded but before it was
// committed leaves the whole pack staged: the next kernel's pull commits it without fetching it.
TEST_F(PullThroughKernel, APackStagedWholeByAKilledKernelIsCommittedWithoutADownload) {
    server_->route(pack_path(), {{.status = 200, .body = shared_->pack, .extra_headers = "ETag: \"v1\"\r\n"}});
    start_kernel();
    std::optional<model_store::DefaultSelectionLock> store_lock(model_store::lock_default_selection(home_.path()).value());
    Http started = start_pull();
    ASSERT_EQ(started.status, 200u) << started.body;
    ASSERT_EQ(state_past_download(text_at(started.json(), "job_id")), "verifying");
    kill_kernel();
    store_lock.reset();

    const size_t before = server_->request_heads().size();
    start_kernel();
    Http again = start_pull();
    ASSERT_EQ(again.status, 200u) << again.body;
    json::Value last = follow(text_at(again.json(), "job_id"));
    ASSERT_EQ(text_at(last, "state"), "completed") << text_at(last, "error");
    EXPECT_EQ(server_->request_heads().size(), before);
    EXPECT_EQ(vestral::testing::read_bytes(text_at(*last.find("installed"), "path")), shared_->pack);
}

// A kernel killed between moving a pack under its digest and writing its reference leaves the
// content in the store without a reference: the next pull only writes the reference when that
// object is whole and its bytes match the digest, and downloads the pack again otherwise.
TEST_F(PullThroughKernel, StoredContentWithoutItsReferenceIsReferencedUnlessDamaged) {
    const std::string& pack = shared_->pack;
    const fs::path object = home_ / "models" / "objects" / "sha256" / sha256_of(pack) / "content";
    std::string changed = pack;
    changed[changed.size() / 2] ^= 0x5a;
    struct Case {
        std::string name;
        std::optional<std::string> object_bytes;  // what the object is made to hold; none: as stored
        size_t requests;                          // what the next pull asks of the server
    };
    for (const Case& c : {Case{"whole", std::nullopt, 0}, Case{"a byte changed", changed, 1},
                          Case{"cut short", pack.substr(0, pack.size() / 2), 1}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ / "models");
        server_->route(pack_path(), {{.status = 200, .body = pack, .extra_headers = "ETag: \"v1\"\r\n"}});
        {
            ScopedEnv crash("VESTRAL_TEST_CRASH_BEFORE_STORE_REF", "1");
            start_kernel();
        }
        ASSERT_EQ(start_pull().status, 200u);
        ASSERT_TRUE(kernel_ended_by_itself());
        // Compared as a whole: the diff of two unequal packs would take gigabytes to print.
        ASSERT_TRUE(vestral::testing::read_bytes(object) == pack);
        ASSERT_FALSE(anything_installed());
        if (c.object_bytes) vestral::testing::write_bytes(object, *c.object_bytes);

        const size_t before = server_->request_heads().size();
        start_kernel();
        Http started = start_pull();
        ASSERT_EQ(started.status, 200u) << started.body;
        json::Value last = follow(text_at(started.json(), "job_id"));
        ASSERT_EQ(text_at(last, "state"), "completed") << text_at(last, "error");
        EXPECT_EQ(server_->request_heads().size(), before + c.requests);
        EXPECT_EQ(last.find("bytes_done")->as_number()->u64(), pack.size());
        ASSERT_NE(last.find("installed"), nullptr);
        EXPECT_EQ(text_at(*last.find("installed"), "pull"), pull());
        EXPECT_TRUE(vestral::testing::read_bytes(object) == pack) << "the object holds other bytes";
        EXPECT_NE(curl(kernel_.port, {}, "/v1/models/local").body.find("\"pull\":\"" + pull() + "\""), std::string::npos);
        stop(kernel_.child);
    }
}

// A pull answers installed only when the model's own reference names content whose bytes are
// whole. The same content referenced for another model (a model renamed in the catalog) is
// referenced for this one without a download; a referenced pack whose bytes changed is fetched
// again and repaired.
TEST_F(PullThroughKernel, APullInstallsWhatTheStoreDoesNotHoldWholeForTheModel) {
    const std::string& pack = shared_->pack;
    const fs::path object = home_ / "models" / "objects" / "sha256" / sha256_of(pack) / "content";
    std::string changed = pack;
    changed[changed.size() / 2] ^= 0x5a;
    const CannedResponse whole{.status = 200, .body = pack, .extra_headers = "ETag: \"v1\"\r\n"};
    struct Case {
        std::string name;
        std::string installed_model;              // the model whose pull stored the pack first
        std::optional<std::string> object_bytes;  // what the object is made to hold then; none: as stored
        size_t requests;                          // what the model's pull then asks of the server
    };
    for (const Case& c : {Case{"stored for another model", shared_->model + "-renamed", std::nullopt, 0},
                          Case{"a byte changed", shared_->model, changed, 1}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ / "models");
        publish_document(catalog_document(c.installed_model, sha256_of(pack), pack.size(), "permissive"));
        server_->route(pack_path(c.installed_model), {whole});
        start_kernel();
        Http first = post_json(kernel_.port, "/v1/models/" + c.installed_model + ":q8/pull", "{}");
        ASSERT_EQ(first.status, 200u) << first.body;
        ASSERT_EQ(text_at(follow(text_at(first.json(), "job_id")), "state"), "completed");
        if (c.object_bytes) {
            vestral::testing::write_bytes(object, *c.object_bytes);
            // A later write, whatever the clock's grain.
            fs::last_write_time(object, fs::last_write_time(object) + std::chrono::seconds(1));
        }
        // Bytes of the pack's length but not its own are not an installed pack.
        const std::string local = curl(kernel_.port, {}, "/v1/models/local").body;
        EXPECT_EQ(local.find("\"pull\":\"" + c.installed_model + ":q8\"") != std::string::npos, !c.object_bytes) << local;

        publish(pack, "permissive");
        server_->route(pack_path(), {whole});
        const size_t before = server_->request_heads().size();
        Http started = start_pull();
        ASSERT_EQ(started.status, 200u) << started.body;
        json::Value last = follow(text_at(started.json(), "job_id"));
        EXPECT_EQ(text_at(last, "state"), "completed") << text_at(last, "error");
        EXPECT_EQ(server_->request_heads().size(), before + c.requests);
        ASSERT_NE(last.find("installed"), nullptr);
        EXPECT_EQ(text_at(*last.find("installed"), "pull"), pull());
        // Compared as a whole: the diff of two unequal packs would take gigabytes to print.
        EXPECT_TRUE(vestral::testing::read_bytes(object) == pack) << "the object holds other bytes";
        EXPECT_NE(curl(kernel_.port, {}, "/v1/models/local").body.find("\"pull\":\"" + pull() + "\""), std::string::npos);
        stop(kernel_.child);
    }
}

// A pull of the same content for another model (a model renamed in the catalog) is not this
// model's pull: joined, it would report that model's pack as this one's. This pull waits for it
// instead, then references what it stored, or downloads the pack itself when that pull stopped;
// canceled while it waits, it leaves that pull's bytes alone.
TEST_F(PullThroughKernel, APullOfTheSameContentForAnotherModelWaitsForItAndIsNotJoined) {
    const std::string& pack = shared_->pack;
    const std::string renamed = shared_->model + "-renamed";
    const auto gets_of = [&](const std::string& path) {
        const auto heads = server_->request_heads();
        return std::ranges::count_if(heads, [&](const std::string& head) { return head.starts_with("GET " + path + " "); });
    };
    const auto cancel = [&](const std::string& job) {
        ASSERT_EQ(curl(kernel_.port, {"-X", "POST"}, "/v1/models/pull/" + job + "/cancel").status, 200u);
    };
    enum class Canceled : std::uint8_t { None, Other, This };
    struct Case {
        std::string name;
        Canceled canceled;  // the pull canceled while this one waits
        long downloads;     // this model's own requests for the pack
    };
    for (const Case& c : {Case{"the other pull stores the pack", Canceled::None, 0},
                          Case{"the other pull is canceled", Canceled::Other, 1},
                          Case{"this pull is canceled", Canceled::This, 0}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ / "models");
        const long fetched_before = gets_of(pack_path());
        publish_document(catalog_document(renamed, sha256_of(pack), pack.size(), "permissive"));
        // Slow enough for this pull to start while it runs: a few seconds, or over ten before a cancel.
        CannedResponse other_pack = slow_pack();
        if (c.canceled != Canceled::Other) other_pack.piece_size = 65536;
        server_->route(pack_path(renamed), {other_pack});
        server_->route(pack_path(), {{.status = 200, .body = pack, .extra_headers = "ETag: \"v1\"\r\n"}});
        start_kernel();
        Http other = post_json(kernel_.port, "/v1/models/" + renamed + ":q8/pull", "{}");
        ASSERT_EQ(other.status, 200u) << other.body;
        const std::string other_job = text_at(other.json(), "job_id");
        // Its first bytes arrived: it holds the pack's writer lock.
        bool fetching = false;
        for (int i = 0; i < 3000 && !fetching; ++i) {
            const json::Value s = curl(kernel_.port, {}, "/v1/models/pull/" + other_job).json();
            fetching = text_at(s, "state") == "downloading" && s.find("bytes_done")->as_number()->u64() > 0;
            if (!fetching) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(fetching);

        publish(pack, "permissive");
        Http beside = start_pull();
        ASSERT_EQ(beside.status, 200u) << beside.body;
        const std::string job = text_at(beside.json(), "job_id");
        EXPECT_NE(job, other_job);
        EXPECT_EQ(text_at(beside.json(), "model_id"), shared_->model);
        EXPECT_EQ(text_at(curl(kernel_.port, {}, "/v1/models/pull/" + job).json(), "state"), "downloading");
        if (c.canceled == Canceled::Other) {
            cancel(other_job);
            ASSERT_EQ(text_at(follow(other_job), "state"), "canceled");
            // Pulled again, this model's pull is never the canceled one resumed.
            Http again = start_pull();
            ASSERT_EQ(again.status, 200u) << again.body;
            EXPECT_NE(text_at(again.json(), "job_id"), other_job);
        }
        if (c.canceled == Canceled::This) cancel(job);
        const json::Value last = follow(job);
        EXPECT_EQ(gets_of(pack_path()) - fetched_before, c.downloads);
        EXPECT_EQ(text_at(follow(other_job), "state"), c.canceled == Canceled::Other ? "canceled" : "completed");
        const std::string local = curl(kernel_.port, {}, "/v1/models/local").body;
        stop(kernel_.child);
        if (c.canceled == Canceled::This) {
            EXPECT_EQ(text_at(last, "state"), "canceled");
            EXPECT_EQ(local.find("\"pull\":\"" + pull() + "\""), std::string::npos) << local;
            EXPECT_NE(local.find("\"pull\":\"" + renamed + ":q8\""), std::string::npos) << local;
            continue;
        }
        ASSERT_EQ(text_at(last, "state"), "completed") << text_at(last, "error");
        ASSERT_NE(last.find("installed"), nullptr);
        EXPECT_EQ(text_at(*last.find("installed"), "pull"), pull());
        EXPECT_NE(local.find("\"pull\":\"" + pull() + "\""), std::string::npos) << local;
    }
}

// Bytes an earlier paused run staged are of no use once the store holds the pack (a local import
// of it, or a commit cut short): a pull that finds it stored or installed removes them.
TEST_F(PullThroughKernel, AStoredPackLeavesNoStagedBytesOfAnEarlierRun) {
    const std::string& pack = shared_->pack;
    const fs::path staged = staged_path(sha256_of(pack));
    const fs::path etag = etag_path(staged);
    server_->route(pack_path(), {{.status = 200, .body = pack, .extra_headers = "ETag: \"v1\"\r\n"}});
    {
        ScopedEnv crash("VESTRAL_TEST_CRASH_BEFORE_STORE_REF", "1");
        start_kernel();
    }
    ASSERT_EQ(start_pull().status, 200u);
    ASSERT_TRUE(kernel_ended_by_itself());
    start_kernel();
    // First stored without its reference, then installed.
    for (const std::string expected : {"completed", "already_installed"}) {
        SCOPED_TRACE(expected);
        vestral::testing::write_bytes(staged, pack.substr(0, pack.size() / 2));
        vestral::testing::write_bytes(etag, "\"v1\"");
        const size_t before = server_->request_heads().size();
        Http started = start_pull();
        ASSERT_EQ(started.status, 200u) << started.body;
        EXPECT_EQ(text_at(follow(text_at(started.json(), "job_id")), "state"), expected);
        EXPECT_EQ(server_->request_heads().size(), before);
        EXPECT_FALSE(fs::exists(staged));
        EXPECT_FALSE(fs::exists(etag));
    }
}

// Staged bytes of a pack the catalog names nowhere (a digest it replaced, a model it dropped) are
// of no pull's use: the next pull removes them. It keeps those of a pack the catalog names, of a
// pull another kernel writes, and of this kernel's pull that stopped short and may be resumed.
TEST_F(PullThroughKernel, APullRemovesStagedBytesOfPacksTheCatalogNoLongerNames) {
    const std::string& pack = shared_->pack;
    const std::string replaced = sha256_of("a digest the catalog replaced");
    publish_document(catalog_document(shared_->model, replaced, pack.size(), "permissive"));
    const auto [job, failed] = pull_failing_after_half();
    ASSERT_EQ(text_at(failed, "state"), "failed");
    ASSERT_TRUE(fs::exists(staged_path(replaced)));

    const std::string named = sha256_of("another model's pack");
    const std::string unnamed = sha256_of("a dropped model's pack");
    const std::string written = sha256_of("a pack another kernel writes");
    publish_document(catalog_of({model_entry(shared_->model, sha256_of(pack), pack.size(), "permissive"),
                                 model_entry(shared_->model + "-other", named, 1000, "permissive")}));
    for (const std::string& sha : {named, unnamed, written}) {
        vestral::testing::write_bytes(staged_path(sha), "staged");
        vestral::testing::write_bytes(etag_path(staged_path(sha)), "\"v1\"");
    }
    const auto writer = ExclusiveFileLock::try_acquire(home_ / "models" / fmt::format(".pull-{}.lock", written));
    ASSERT_TRUE(writer.has_value());
    server_->route(pack_path(), {{.status = 200, .body = pack, .extra_headers = "ETag: \"v1\"\r\n"}});
    Http started = start_pull();
    ASSERT_EQ(started.status, 200u) << started.body;
    ASSERT_EQ(text_at(follow(text_at(started.json(), "job_id")), "state"), "completed");

    struct Case {
        std::string name;
        std::string sha256;
        bool kept;
    };
    for (const Case& c : {Case{"named by another model", named, true}, Case{"named nowhere", unnamed, false},
                          Case{"written by another kernel", written, true}, Case{"of a stopped pull", replaced, true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(staged_path(c.sha256)), c.kept);
        EXPECT_EQ(fs::exists(etag_path(staged_path(c.sha256))), c.kept);
    }
}

// Stored content that no reference names and no pull would take up (a commit cut short for a pack
// the catalog dropped) goes when a pull starts. Content the catalog names, content a reference
// names (a damaged one too), a folder that holds anything else, and all of it while another
// holds the store's selection lock, stays.
TEST_F(PullThroughKernel, APullRemovesStoredContentNothingNames) {
    const std::string& pack = shared_->pack;
    const std::string named = sha256_of("another model's pack");
    const std::string unnamed = sha256_of("a dropped model's pack");
    const std::string referenced = sha256_of("a pack a damaged reference names");
    const std::string beside = sha256_of("a pack beside the user's file");
    publish_document(catalog_of({model_entry(shared_->model, sha256_of(pack), pack.size(), "permissive"),
                                 model_entry(shared_->model + "-other", named, 1000, "permissive")}));
    const fs::path objects = home_ / "models" / "objects" / "sha256";
    for (const std::string& sha : {named, unnamed, referenced, beside}) {
        fs::create_directories(objects / sha);
        vestral::testing::write_bytes(objects / sha / "content", "stored");
    }
    vestral::testing::write_bytes(objects / beside / "notes.txt", "the user's");
    fs::create_directories(home_ / "models" / "refs" / "other");
    vestral::testing::write_bytes(home_ / "models" / "refs" / "other" / "q8_0.json", R"({"sha256":")" + referenced + R"(",)");
    start_kernel();
    server_->route(pack_path(), {{.status = 200, .body = pack, .extra_headers = "ETag: \"v1\"\r\n"}});
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "another holds the lock" : "the lock is free");
        std::optional<ExclusiveFileLock> holder;
        if (locked) holder.emplace(ExclusiveFileLock::try_acquire(home_ / ".vestral-default-selection.lock").value());
        Http started = start_pull();
        ASSERT_EQ(started.status, 200u) << started.body;
        for (const std::string& sha : {named, referenced, beside}) EXPECT_TRUE(fs::exists(objects / sha / "content")) << sha;
        EXPECT_EQ(fs::exists(objects / unnamed), locked);
        holder.reset();
        EXPECT_NE(text_at(follow(text_at(started.json(), "job_id")), "state"), "failed");
    }
}

// A store that cannot be written (its lock or the pack's reference) fails the pull, never reports
// it installed, and keeps the verified pack: once the store can be written, resuming commits it
// without fetching it again.
TEST_F(PullThroughKernel, AStoreThatCannotBeWrittenFailsThePullAndKeepsThePackForTheRetry) {
    struct Case {
        std::string name;
        fs::path blocked;  // a folder where the commit writes a file
    };
    for (const Case& c : {Case{"the reference", home_ / "models" / "refs" / shared_->model / "q8_0.json"},
                          Case{"the store's lock", home_ / ".vestral-default-selection.lock"}}) {
        SCOPED_TRACE(c.name);
        server_->route(pack_path(), {{.status = 200, .body = shared_->pack, .extra_headers = "ETag: \"v1\"\r\n"}});
        fs::remove_all(home_ / "models");
        fs::remove(c.blocked);
        fs::create_directories(c.blocked);
        start_kernel();
        Http started = start_pull();
        ASSERT_EQ(started.status, 200u) << started.body;
        const std::string job = text_at(started.json(), "job_id");
        json::Value refused = follow(job);
        EXPECT_EQ(text_at(refused, "state"), "failed");
        EXPECT_NE(text_at(refused, "error").find(c.blocked.string()), std::string::npos) << text_at(refused, "error");
        EXPECT_EQ(refused.find("installed"), nullptr);
        EXPECT_EQ(curl(kernel_.port, {}, "/v1/models/local").body.find("\"pull\":\"" + pull() + "\""), std::string::npos);

        fs::remove(c.blocked);
        const size_t before = server_->request_heads().size();
        ASSERT_EQ(curl(kernel_.port, {"-X", "POST"}, "/v1/models/pull/" + job + "/resume").status, 200u);
        json::Value last = follow(job);
        ASSERT_EQ(text_at(last, "state"), "completed") << text_at(last, "error");
        EXPECT_EQ(server_->request_heads().size(), before);
        EXPECT_EQ(vestral::testing::read_bytes(text_at(*last.find("installed"), "path")), shared_->pack);
        EXPECT_NE(curl(kernel_.port, {}, "/v1/models/local").body.find("\"pull\":\"" + pull() + "\""), std::string::npos);
        stop(kernel_.child);
    }
}

// A cancel that arrives once the pack is downloaded but not yet in the store still cancels: the
// pull ends canceled with nothing installed, not completed behind the user's back.
TEST_F(PullThroughKernel, ACancelWhileThePackAwaitsItsCommitLeavesNothingInstalled) {
    server_->route(pack_path(), {{.status = 200, .body = shared_->pack, .extra_headers = "ETag: \"v1\"\r\n"}});
    std::optional<model_store::DefaultSelectionLock> store_lock;
    const std::string job = pull_held_before_its_commit(store_lock);
    ASSERT_FALSE(job.empty());
    Http canceled = curl(kernel_.port, {"-X", "POST"}, "/v1/models/pull/" + job + "/cancel");
    ASSERT_EQ(canceled.status, 200u) << canceled.body;
    EXPECT_EQ(text_at(canceled.json(), "control_requested"), "cancel");

    store_lock.reset();
    json::Value last = follow(job);
    EXPECT_EQ(text_at(last, "state"), "canceled") << text_at(last, "error");
    EXPECT_EQ(last.find("installed"), nullptr);
    EXPECT_FALSE(anything_installed());
    EXPECT_FALSE(fs::exists(staged_path(sha256_of(shared_->pack))));
}

// Canceling a pull that stopped short gives up its staged bytes only while no other kernel has
// taken them up: the pull that writes them now keeps them.
TEST_F(PullThroughKernel, CancelingAStoppedPullLeavesTheBytesAnotherKernelWrites) {
    const std::string& pack = shared_->pack;
    const size_t half = pack.size() / 2;
    // Half the pack, then only dropped continuations: the pull fails keeping what it read.
    const std::vector<CannedResponse> half_then_drops = {
        {.status = 200, .body = pack.substr(0, half), .extra_headers = "ETag: \"v1\"\r\n", .announced_length = pack.size()},
        {.status = 206,
         .extra_headers = fmt::format("ETag: \"v1\"\r\nContent-Range: bytes {}-{}/{}\r\n", half, pack.size() - 1, pack.size()),
         .announced_length = pack.size() - half}};
    server_->route(pack_path(), half_then_drops);
    ServingKernel other = serve_test_kernel({"--no-model"}, home_.path().string());
    StoppedOnExit other_stopped{other.child};
    Http stopped = post_json(other.port, "/v1/models/" + pull() + "/pull", "{}");
    ASSERT_EQ(stopped.status, 200u) << stopped.body;
    const std::string stopped_job = text_at(stopped.json(), "job_id");
    const fs::path staged = staged_path(sha256_of(pack));
    const fs::path etag = etag_path(staged);
    auto stopped_short = [&] {
        std::swap(kernel_, other);
        const json::Value failed = follow(stopped_job);
        std::swap(kernel_, other);
        return text_at(failed, "state") == "failed" && failed.find("bytes_done")->as_number()->u64() == half && fs::exists(staged);
    };
    ASSERT_TRUE(stopped_short());
    // With no other writer its cancel gives the bytes up; resumed, it stops short again.
    Http given_up = curl(other.port, {"-X", "POST"}, "/v1/models/pull/" + stopped_job + "/cancel");
    EXPECT_EQ(text_at(given_up.json(), "state"), "canceled");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(etag));
    server_->route(pack_path(), half_then_drops);
    ASSERT_EQ(curl(other.port, {"-X", "POST"}, "/v1/models/pull/" + stopped_job + "/resume").status, 200u);
    ASSERT_TRUE(stopped_short());

    // This kernel takes the pull up and holds it between its download and its commit.
    server_->route(pack_path(), {{.status = 200, .body = pack, .extra_headers = "ETag: \"v1\"\r\n"}});
    std::optional<model_store::DefaultSelectionLock> store_lock;
    const std::string job = pull_held_before_its_commit(store_lock);
    ASSERT_FALSE(job.empty());

    Http canceled = curl(other.port, {"-X", "POST"}, "/v1/models/pull/" + stopped_job + "/cancel");
    stop(other.child);
    ASSERT_EQ(canceled.status, 200u) << canceled.body;
    EXPECT_EQ(text_at(canceled.json(), "state"), "canceled");

    store_lock.reset();
    json::Value last = follow(job);
    ASSERT_EQ(text_at(last, "state"), "completed") << text_at(last, "error");
    EXPECT_EQ(vestral::testing::read_bytes(text_at(*last.find("installed"), "path")), pack);
}

}  // namespace
}  // namespace vestral::kernel
