// The kernel side of the HTTP request fuzz target, built with g++ and instrumented: the input's
// first line names the kernel ("server": server mode with an administrator token and a pairing
// book; anything else: loopback mode with a browser test origin), the rest is sent as the bytes of
// one connection to that kernel's HTTP server on loopback, which the client then half-closes.
// The routes are a stub: "/events" streams one event, "/deferred" is left to the job workers, any
// other path is answered at once. What must hold: a request that reaches a route names a served
// host and port, carries no foreign Origin, in server mode the administrator token unless it asks
// for /health or to pair, and its body is the bytes sent after the head; percent_decode refuses a
// text or decodes it so that it round-trips; if_match_revision gives a number the header holds or
// a refusal with a text; every reply is one well-formed HTTP response whose length is its body's
// (one to a HEAD, or to a request that may yet be one, has no body),
// an error's body a JSON error with a message, a success only from a route; a whole head that
// announces no body is answered, even one the parser cannot read; the server never leaves the
// client waiting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/text.h"
#include "http_server.h"
#include "json/reader.h"
#include "live_engine.h"
#include "router.h"
#include "transcription_routes.h"
#include "url_text.h"

namespace {

using namespace vestral;
using namespace vestral::kernel;

[[noreturn]] void broken() { __builtin_trap(); }

// The port the guards admit in Host, whatever port the server was given.
constexpr std::uint16_t kGuardedPort = 8765;
constexpr std::string_view kAdminToken = "vstr_adm_fuzz-administrator-token";
constexpr std::string_view kTestOrigin = "http://127.0.0.1:5173";
constexpr std::string_view kUploadPath = "/v1/audio/transcriptions";
// Past the server's own bounds (5 s for a head or a quiet body), within libFuzzer's timeout.
constexpr auto kReplyWait = std::chrono::seconds(8);

struct Kernel {
    KernelState state;
    std::vector<std::string> names;
    bool server_mode = false;
    std::unique_ptr<HttpServer> server;
};

// What the connection under test sent, and what the stub routes saw of it.
struct Exchange {
    std::mutex mutex;
    std::string sent;
    bool routed = false;
    bool deferred = false;
};

Exchange& exchange() {
    static Exchange* current = new Exchange;
    return *current;
}

// Never destroyed: its threads serve until the process ends.
Kernel& start_kernel(bool server_mode) {
    auto* kernel = new Kernel;
    kernel->server_mode = server_mode;
    kernel->state.options.address = "127.0.0.1";
    kernel->state.options.backend = "native";
    kernel->state.home = std::filesystem::temp_directory_path();
    std::optional<std::string> token;
    std::optional<std::string> extra_origin;
    if (server_mode) {
        kernel->names = served_host_names("127.0.0.1", {"kernel.example", "::1"});
        kernel->state.pairing = std::make_shared<PairingBook>(std::string(64, 'f'));
        token = std::string(kAdminToken);
    } else {
        kernel->names = served_host_names("127.0.0.1", {});
        extra_origin = test_browser_origin(kTestOrigin);
    }
    ServerLimits limits;
    limits.memory_body_limit = 1024;  // larger bodies go through the spool file
    limits.head_deadline = limits.idle_timeout = std::chrono::seconds(5);
    auto guard = [&](uint16_t) { return RequestGuard(kernel->names, kGuardedPort, token, extra_origin, kernel->state.pairing); };
    auto server = HttpServer::bind(kernel->state, guard, std::nullopt, limits);
    if (!server) std::abort();
    kernel->server = std::move(*server);
    std::thread([server = kernel->server.get()] { server->run(2); }).detach();
    return *kernel;
}

bool is_digits(std::string_view text) { return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos; }

// The Host value names one of the served names, bracketed when it is an IPv6 literal, and the port.
bool names_served_host(const Kernel& kernel, std::string_view host) {
    const std::string lower = to_ascii_lower(host);
    for (const std::string& name : kernel.names) {
        const std::string authority = name.find(':') != std::string::npos ? "[" + to_ascii_lower(name) + "]:" : to_ascii_lower(name) + ":";
        if (!lower.starts_with(authority)) continue;
        const std::string_view port = std::string_view(lower).substr(authority.size());
        unsigned long long value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (is_digits(port) && ec == std::errc() && end == port.data() + port.size() && value == kGuardedPort) return true;
    }
    return false;
}

void check_admitted(const Kernel& kernel, const KernelRequest& request) {
    if (!request.host || !names_served_host(kernel, *request.host)) broken();
    for (const auto& [name, value] : request.headers) {
        if (!equals_ignore_ascii_case(name, "origin")) continue;
        const bool own = value == kApplicationOrigins[0] || (!kernel.server_mode && value == kTestOrigin);
        if (!own) broken();
    }
    if (!kernel.server_mode) {
        if (!request.authenticated || request.paired_device) broken();
        return;
    }
    const std::string authorization = request.authorization.value_or("");
    const bool token = authorization.size() == 7 + kAdminToken.size() && equals_ignore_ascii_case(authorization.substr(0, 7), "bearer ") &&
                       authorization.substr(7) == kAdminToken;
    if (request.authenticated != token || request.paired_device) broken();  // the pairing book holds no device
    const bool open = (request.method == "GET" && request.path == "/health") || request.path.starts_with("/v1/pairing/requests");
    if (!token && !open) broken();
}

// The body is what was sent after the head: all of the declared length, or a chunked body's data,
// which is never longer than what carried it.
void check_body(const KernelRequest& request, std::string_view sent) {
    const std::string_view body = request.body_bytes();
    if (body.size() > (request.path == kUploadPath ? kMediaUploadBodyLimit : 8ull << 20)) broken();
    const std::size_t head_end = sent.find("\r\n\r\n");
    if (head_end == std::string_view::npos) broken();
    const std::string_view after_head = sent.substr(head_end + 4);
    const auto length = request_header(request, "content-length");
    const auto encoding = request_header(request, "transfer-encoding");
    if (encoding) {
        if (body.size() > after_head.size()) broken();
    } else if (length) {
        std::size_t declared = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
        if (ec != std::errc() || end != length->data() + length->size() || body.size() != declared ||
            body != after_head.substr(0, body.size())) {
            broken();
        }
    } else if (!body.empty()) {
        broken();
    }
}

// A decoded text has no NUL, and encoding every byte of it again decodes to the same text.
void check_percent_decode(std::string_view text) {
    const auto decoded = percent_decode(text);
    if (!decoded) return;
    const auto escapes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '%'));
    if (decoded->find('\0') != std::string::npos || decoded->size() != text.size() - 2 * escapes) broken();
    std::string encoded;
    for (const char c : *decoded) {
        constexpr char kHex[] = "0123456789ABCDEF";
        const auto byte = static_cast<unsigned char>(c);
        encoded += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
    if (percent_decode(encoded) != decoded) broken();
}

void check_if_match(const KernelRequest& request) {
    const auto header = request_header(request, "if-match");
    const auto revision = if_match_revision(request);
    if (!header) {
        if (!revision || *revision) broken();
    } else if (revision) {
        if (!*revision || header->find(std::to_string(**revision)) == std::string_view::npos) broken();
    } else if (revision.error().empty()) {
        broken();
    }
}

class OneEvent final : public EventSource {
public:
    std::string take(bool& ended) override {
        ended = true;
        return "data: {}\n\n";
    }
};

class NoLiveSessions final : public LiveEngine {
public:
    LiveCapabilities capabilities() const override { return {}; }
    std::expected<OpenedLiveSession, std::string> start(const LiveStartRequest&) const override {
        return std::unexpected(std::string("no model is loaded"));
    }
    std::chrono::seconds audio_idle_timeout() const override { return std::chrono::seconds(5); }
};

Kernel& kernel_of(const KernelState& state);

// The value of a reply header; its head's lines are "name: value" after the status line.
std::string_view header_value(std::string_view head, std::string_view name) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string_view line = head.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) broken();
        if (equals_ignore_ascii_case(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            return value;
        }
        at = end;
    }
    return {};
}

// Whether the bytes sent hold a whole head that announces no body: only a body that never
// comes, or a deferred route's client that went away, may go unanswered.
bool answer_owed(std::string_view sent) {
    const std::size_t end = sent.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    const std::string head = to_ascii_lower(sent.substr(0, end));
    return head.find("content-length") == std::string::npos && head.find("transfer-encoding") == std::string::npos;
}

// Whether the bytes sent are a HEAD request, or may yet be one: the reply to either has its
// headers only.
bool may_be_head(std::string_view sent) {
    constexpr std::string_view kHead = "HEAD ";
    return sent.starts_with(kHead) || kHead.starts_with(sent.substr(0, kHead.size()));
}

// One HTTP response and nothing after it. Its status, or 0 for none.
unsigned check_reply(std::string_view reply, bool routed, bool deferred, bool owed, bool head_only) {
    // A head that asked to be told before its body is sent hears so first.
    if (reply.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) reply.remove_prefix(25);
    if (reply.empty()) {
        if ((routed || owed) && !deferred) broken();  // a route's answer always reaches a client that waits
        return 0;
    }
    if (!(reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 ")) || reply.size() < 13 || !is_digits(reply.substr(9, 3)) ||
        reply[12] != ' ') {
        broken();
    }
    const unsigned status = static_cast<unsigned>(std::stoul(std::string(reply.substr(9, 3))));
    const std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end == std::string_view::npos) broken();
    const std::string_view head = reply.substr(0, head_end);
    header_value(head, "");  // every line is a header
    if (status == 101) return status;  // the realtime socket's frames follow
    if (status < 200 || (status < 400 && !routed)) broken();
    const std::string_view body = reply.substr(head_end + 4);
    if (reply.starts_with("HTTP/1.1") && !equals_ignore_ascii_case(header_value(head, "connection"), "close")) broken();
    if (head_only) {
        if (!body.empty()) broken();
        return status;
    }
    if (header_value(head, "content-type") == "text/event-stream") {
        if (!routed || body != "data: {}\n\n") broken();
        return status;
    }
    if (header_value(head, "content-length") != std::to_string(body.size())) broken();
    auto json = json::parse(body);
    if (!json || json->as_object() == nullptr) broken();
    if (status >= 400) {
        const json::Value* error = json->find("error");
        const json::Value* message = error != nullptr ? error->find("message") : nullptr;
        if (message == nullptr || message->as_string() == nullptr || message->as_string()->empty()) broken();
    }
    return status;
}

std::string send_and_receive(std::uint16_t port, std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // From the next address of 127.0.0.0/8: a half-closed connection stays in TIME-WAIT, and at
    // this rate one source address runs out of ports within a minute.
    static std::atomic<std::uint32_t> next_source{0};
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F000002u + next_source++ % 0xFFFFFDu);
    const int defer_port = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &defer_port, sizeof defer_port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) std::abort();
    // libFuzzer's timer signals interrupt a connect, which goes on meanwhile.
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EISCONN) {
        if (errno != EINTR && errno != EALREADY) {
            std::perror("connecting to the kernel");
            std::abort();
        }
    }
    // The server may answer and close before it has read everything: what is left is dropped.
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char chunk[4096];
    // Each wait for the server's next bytes is bounded by a deadline fixed when it starts: libFuzzer's
    // timer signals interrupt the wait, and a socket's receive timeout would start over after each.
    for (auto deadline = std::chrono::steady_clock::now() + kReplyWait;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) broken();  // the server left the client waiting
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
        deadline = std::chrono::steady_clock::now() + kReplyWait;
    }
    ::close(fd);
    return reply;
}

Kernel& loopback_kernel() {
    static Kernel& kernel = start_kernel(false);
    return kernel;
}

Kernel& server_kernel() {
    static Kernel& kernel = start_kernel(true);
    return kernel;
}

Kernel& kernel_of(const KernelState& state) { return &state == &server_kernel().state ? server_kernel() : loopback_kernel(); }

}  // namespace

namespace vestral::kernel {

// The stub routes.
KernelResponse route_request(const KernelState& state, const KernelRequest& request) {
    Exchange& current = exchange();
    std::lock_guard lock(current.mutex);
    check_admitted(kernel_of(state), request);
    check_body(request, current.sent);
    check_percent_decode(request.path);
    check_percent_decode(request.query);
    check_if_match(request);
    current.routed = true;
    if (request.path == "/events") {
        KernelResponse response;
        response.events = std::make_shared<OneEvent>();
        return response;
    }
    if (request.path == "/deferred") {
        current.deferred = true;
        KernelResponse response;
        response.deferred = std::make_shared<DeferredWork>();
        response.deferred->run = [] { return json_response(200, R"({"deferred":true})"); };
        return response;
    }
    return json_response(200, R"({"routed":true})");
}

// The stub routes answer every path.
bool route_may_serve(std::string_view) { return true; }
KernelResponse no_route(const KernelRequest& request) { return error_response(404, "no route for " + request.method + " " + request.path); }

bool is_media_upload_target(std::string_view target) { return target.substr(0, target.find('?')) == kUploadPath; }

bool is_transcription_control(std::string_view method, std::string_view path) {
    return method == "GET" && path.starts_with(kUploadPath) && path.ends_with("/progress");
}

std::unique_ptr<LiveEngine> bound_model_live_engine(const KernelState&) { return std::make_unique<NoLiveSessions>(); }

// The kernel state's pull jobs, of which the stub routes start none.
PullJobs::PullJobs(PullSettings settings) : settings_(std::move(settings)) {}
PullJobs::~PullJobs() = default;

}  // namespace vestral::kernel

extern "C" void vestral_http_request_fuzz_one(const std::uint8_t* data, std::size_t size, std::uint32_t* outcomes) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = input.find('\n');
    const bool server_mode = input.substr(0, line_end) == "server";
    const std::string_view bytes = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    Kernel& kernel = server_mode ? server_kernel() : loopback_kernel();
    Exchange& current = exchange();
    {
        std::lock_guard lock(current.mutex);
        current.sent.assign(bytes);
        current.routed = current.deferred = false;
    }
    const std::string reply = send_and_receive(kernel.server->port(), bytes);
    std::lock_guard lock(current.mutex);
    outcomes[0] = check_reply(reply, current.routed, current.deferred, answer_owed(current.sent), may_be_head(current.sent));
    outcomes[1] = current.routed ? 1 + server_mode : 0;
}
