#include <gtest/gtest.h>

#include "request_guard.h"

namespace vestral::kernel {
namespace {

KernelRequest request(std::optional<std::string> host, std::optional<std::string> origin = std::nullopt) {
    KernelRequest r;
    r.method = "GET";
    r.path = "/v1/devices";
    r.host = std::move(host);
    r.origin = std::move(origin);
    return r;
}

TEST(RequestGuard, AdmitsOnlyTheServedLoopbackNameAndPort) {
    RequestGuard guard(served_host_names("127.0.0.1", {}), 5000, std::nullopt);
    struct Case {
        std::optional<std::string> host;
        unsigned refused;  // 0: admitted
    };
    const Case cases[] = {
        {"127.0.0.1:5000", 0}, {"localhost:5000", 0},   {"LOCALHOST:5000", 0},     {"127.0.0.1:5001", 421},
        {"127.0.0.1", 421},    {"evil.example:5000", 421}, {"[::1]:5000", 421},    {std::nullopt, 421},
        {"127.0.0.1:5000x", 421}, {"localhost.evil:5000", 421},
    };
    for (const auto& c : cases) {
        auto refusal = guard.check(request(c.host));
        EXPECT_EQ(refusal ? refusal->status : 0u, c.refused) << c.host.value_or("(none)");
    }
}

TEST(RequestGuard, RefusesForeignPageOrigins) {
    RequestGuard guard(served_host_names("127.0.0.1", {}), 5000, std::nullopt);
    EXPECT_FALSE(guard.check(request("127.0.0.1:5000", std::string(kApplicationOrigins[0]))));
    for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:5000", ""}) {
        auto refusal = guard.check(request("127.0.0.1:5000", std::string(origin)));
        ASSERT_TRUE(refusal) << origin;
        EXPECT_EQ(refusal->status, 403u);
        EXPECT_EQ(refusal->body, R"({"error":{"message":"request Origin is not allowed"}})");
    }
}

TEST(RequestGuard, ABrowserTestOriginIsHonouredOnlyOnTheLoopbackAddress) {
    struct Case {
        std::optional<std::string_view> value;
        bool honoured;
    } cases[] = {
        {"http://127.0.0.1:5173", true},   {"http://127.0.0.1:65535", true},  {"http://127.0.0.1:65536", false},
        {"http://127.0.0.1:0", false},     {"http://127.0.0.1:05173", false}, {"http://127.0.0.1:", false},
        {"http://127.0.0.1:80/", false},   {"http://localhost:5173", false},  {"https://127.0.0.1:5173", false},
        {"http://127.0.0.10:5173", false}, {"http://evil.example", false},    {std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto origin = test_browser_origin(c.value);
        EXPECT_EQ(origin.has_value(), c.honoured) << c.value.value_or("(none)");
    }
    RequestGuard guard(served_host_names("127.0.0.1", {}), 5000, std::nullopt, test_browser_origin("http://127.0.0.1:5173"));
    EXPECT_FALSE(guard.check(request("127.0.0.1:5000", "http://127.0.0.1:5173")));
    EXPECT_FALSE(guard.check(request("127.0.0.1:5000", std::string(kApplicationOrigins[0]))));
    for (const char* origin : {"http://127.0.0.1:5174", "http://evil.example"}) {
        auto refusal = guard.check(request("127.0.0.1:5000", std::string(origin)));
        ASSERT_TRUE(refusal) << origin;
        EXPECT_EQ(refusal->status, 403u);
    }
}

TEST(RequestGuard, ServerModeNeedsTheAdministratorTokenExceptForHealth) {
    RequestGuard guard(served_host_names("127.0.0.1", {"localhost", "10.0.0.5"}), 8080, std::string("vstr_adm_secret"));
    auto with_auth = [](std::string path, std::optional<std::string> auth) {
        KernelRequest r = request("10.0.0.5:8080");
        r.path = std::move(path);
        r.authorization = std::move(auth);
        return r;
    };
    EXPECT_FALSE(guard.check(with_auth("/v1/models", "Bearer vstr_adm_secret")));
    EXPECT_FALSE(guard.check(with_auth("/v1/models", "bearer vstr_adm_secret")));
    EXPECT_FALSE(guard.check(with_auth("/health", std::nullopt)));
    for (std::optional<std::string> auth : {std::optional<std::string>{}, std::optional<std::string>{"Bearer "},
                                            std::optional<std::string>{"Bearer vstr_adm_secreT"},
                                            std::optional<std::string>{"Bearer vstr_adm_secret2"},
                                            std::optional<std::string>{"vstr_adm_secret"}}) {
        auto refusal = guard.check(with_auth("/v1/pairing/requests", auth));
        ASSERT_TRUE(refusal) << auth.value_or("(none)");
        EXPECT_EQ(refusal->status, 401u);
    }
}

// The library's voices stay on the server's own computer: a paired device is refused outright.
TEST(RequestGuard, ServerModeKeepsVoiceIdFromPairedClients) {
    auto pairing = std::make_shared<PairingBook>(std::string(64, 'f'));
    RequestGuard guard(served_host_names("127.0.0.1", {"10.0.0.5"}), 8080, std::string("vstr_adm_secret"), std::nullopt, pairing);
    KernelRequest r = request("10.0.0.5:8080");
    for (const char* path : {"/v1/voice-id/persons", "/v1/voice-id/persons/from-audio", "/v1/voice-id/samples/sample_1"}) {
        r.path = path;
        r.authorization = "Bearer vstr_cli_paired-device-token";
        auto refusal = guard.check(r);
        ASSERT_TRUE(refusal) << path;
        EXPECT_EQ(refusal->status, 403u) << path;
    }
    r.authorization = "Bearer vstr_adm_secret";
    EXPECT_FALSE(guard.check(r));
}

// A paired device's own token reaches transcription, realtime, the served model and the
// capabilities; the operator's routes (pairing, model store, configuration, imports of local
// paths, history, the run log) stay the administrator's, and a removed device reaches nothing.
TEST(RequestGuard, APairedDeviceReachesOnlyTheClientRoutes) {
    auto pairing = std::make_shared<PairingBook>(std::string(64, 'f'));
    const std::uint64_t now = unix_now();
    auto id = pairing->request("laptop", "192.0.2.1", now);
    ASSERT_TRUE(id && pairing->approve(*id, now));
    const PairingBook::CredentialAnswer credential = pairing->collect(*id, now);
    ASSERT_EQ(credential.state, PairingBook::Credential::Issued);
    RequestGuard guard(served_host_names("127.0.0.1", {"10.0.0.5"}), 8080, std::string("vstr_adm_secret"), std::nullopt, pairing);
    struct Case {
        const char* method;
        const char* path;
        bool admitted;
    } cases[] = {
        {"POST", "/v1/audio/transcriptions", true},
        {"GET", "/v1/audio/transcriptions/job-1/progress", true},
        {"POST", "/v1/audio/transcriptions/job-1/cancel", true},
        {"POST", "/v1/audio/precise-timeline", true},
        {"GET", "/v1/audio/realtime", true},
        {"GET", "/v1/models", true},
        {"GET", "/v1/capabilities", true},
        {"POST", "/v1/capabilities/requests", true},
        {"GET", "/v1/capabilities/requests", false},
        {"POST", "/v1/capabilities/requests/approve", false},
        {"GET", "/v1/pairing/requests", false},
        {"POST", "/v1/pairing/requests/0123456789abcdef0123456789abcdef/approve", false},
        {"DELETE", "/v1/pairing/requests/0123456789abcdef0123456789abcdef", false},
        {"DELETE", "/v1/pairing/credentials/x", false},
        {"GET", "/v1/pairing/credentials", false},
        {"DELETE", "/v1/models/m", false},
        {"GET", "/v1/models/local", false},
        {"POST", "/v1/models/default", false},
        {"POST", "/v1/models/local/import", false},
        {"POST", "/v1/models/m:q8_0/pull", false},
        {"PUT", "/v1/config", false},
        {"GET", "/v1/history", false},
        {"DELETE", "/v1/history/h1", false},
        {"GET", "/v1/runtime/runs", false},
        {"GET", "/v1/devices", false},
    };
    for (bool removed : {false, true}) {
        if (removed) {
            ASSERT_TRUE(pairing->remove_device(credential.device_id));
        }
        for (const Case& c : cases) {
            KernelRequest r = request("10.0.0.5:8080");
            r.method = c.method;
            r.path = c.path;
            r.authorization = "Bearer " + credential.token;
            auto refusal = guard.check(r);
            const unsigned expected = c.admitted && !removed ? 0u : 401u;
            EXPECT_EQ(refusal ? refusal->status : 0u, expected) << c.method << ' ' << c.path << (removed ? " (removed)" : "");
        }
    }
}

// The log of a request that failed never holds a pairing request id; other paths stay whole.
TEST(RequestGuard, AFailedRequestIsLoggedWithoutItsPairingId) {
    PairingBook book("fingerprint");
    auto id = book.request("laptop", "192.0.2.1", 1'000'000);
    ASSERT_TRUE(id);
    const struct {
        std::string method;
        std::string path;
        std::string logged;
    } cases[] = {
        {"GET", "/v1/pairing/requests/" + *id + "/credential", "GET /v1/pairing/requests/{id}/credential"},
        {"POST", "/v1/pairing/requests/" + *id + "/approve", "POST /v1/pairing/requests/{id}/approve"},
        {"DELETE", "/v1/pairing/requests/" + *id, "DELETE /v1/pairing/requests/{id}"},
        {"GET", "/v1/pairing/requests", "GET /v1/pairing/requests"},
        {"DELETE", "/v1/pairing/credentials/device-1", "DELETE /v1/pairing/credentials/device-1"},
        {"GET", "/v1/history/" + *id, "GET /v1/history/" + *id},
    };
    for (const auto& c : cases) {
        const std::string line = request_failure_log_line({.method = c.method, .path = c.path}, "out of memory");
        EXPECT_EQ(line, "vestral: request " + c.logged + " failed: out of memory");
        if (c.path.starts_with("/v1/pairing/")) {
            EXPECT_EQ(line.find(*id), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace vestral::kernel
